#include "pairing_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../cose/hex.hpp"
#include "device_fixtures.hpp"
#include "memory_pairing_store.hpp"

namespace zel::identity {
namespace {

using test::filled;
using test::kAudience;
using test::key_from;
using test::kid_of;
using test::to_hex;
using K = PairingErrorKind;

constexpr std::uint64_t kNow = 1'700'000'000;
const std::array<std::uint8_t, 32> kPepper = filled<32>(0xc0);

std::vector<std::string> texts(const MemoryPairingAudit& audit) {
    std::vector<std::string> out;
    for (const auto& e : audit.events())
        out.push_back(to_text(e));
    return out;
}

// A device and a control plane on the in-memory store, walked through the
// pairing the way the pair command and the test control plane do it.
class PairingFlow : public ::testing::Test {
  protected:
    std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
    std::shared_ptr<MemoryPairingAudit> audit = std::make_shared<MemoryPairingAudit>();
    PairingService service =
        PairingService::create(store, audit, kAudience, kPepper, PairingCodePolicy{});
    crypto::Ed25519SigningKey device = key_from(0x31);
    std::string shown_code = "K7Q2M-X9ZTB";
    TenantId tenant = filled<16>(0x70);

    std::vector<std::uint8_t> pairing_proof(const Challenge& c) const {
        const PairingProof proof{c.challenge_id, to_array(c.nonce),
                                 normalize_pairing_code(shown_code).value(),
                                 device.public_key().bytes()};
        return sign_pairing_proof(proof, device, kAudience).value().to_bytes();
    }
    std::vector<std::uint8_t> auth_proof(const Challenge& c) const {
        return sign_device_auth_proof({c.challenge_id, to_array(c.nonce), kid_of(device)}, device,
                                      kAudience)
            .value()
            .to_bytes();
    }
    static ChallengeNonce to_array(const crypto::SecureArray<32>& nonce) {
        ChallengeNonce out{};
        std::copy(nonce.data(), nonce.data() + 32, out.begin());
        return out;
    }

    // Submitted, confirmed and accepted; returns the restricted claims
    // turned full.
    struct Paired {
        PairingId pairing_id;
        DeviceId device_id;
        DeviceTokenClaims claims;
    };
    Paired pair_device() {
        const auto challenge =
            service.issue_challenge(ChallengeBinding::pairing(), kNow, 60).value();
        const auto submitted = service.submit_pairing(pairing_proof(challenge), kNow).value();
        EXPECT_EQ(submitted.outcome, SubmissionOutcome::New);
        const auto confirmed =
            service
                .confirm_pairing("k7q2m x9ztb", pairing_fingerprint_value(kid_of(device)), tenant,
                                 "Acme Ltda", kNow + 5)
                .value();
        DeviceTokenClaims claims{confirmed.device_id, kid_of(device), 0, true};
        const auto accept_challenge =
            service.issue_token_challenge(2, claims, kNow + 6, 60).value();
        const PairingAcceptance acceptance{accept_challenge.challenge_id,
                                           to_array(accept_challenge.nonce), kid_of(device),
                                           confirmed.device_id, tenant};
        const auto signed_acceptance =
            sign_pairing_acceptance(acceptance, device, kAudience).value().to_bytes();
        const auto accepted =
            service.accept_locally(signed_acceptance, submitted.pairing_id, claims, kNow + 7);
        EXPECT_TRUE(accepted.has_value()) << debug_text(accepted.error());
        claims.restricted = false;
        return {submitted.pairing_id, confirmed.device_id, claims};
    }
};

TEST_F(PairingFlow, DeviceSignedMessagesVerifyOnTheControlPlaneSide) {
    const auto paired = pair_device();
    EXPECT_EQ(service.pairing_by_code("K7Q2MX9ZTB", kNow + 8)->status, PairingStatus::Accepted);

    const auto challenge =
        service.issue_challenge(ChallengeBinding::device_auth(kid_of(device)), kNow + 10, 60)
            .value();
    const auto grant = service.authenticate_device(auth_proof(challenge), kNow + 11);
    ASSERT_TRUE(grant.has_value()) << debug_text(grant.error());
    EXPECT_EQ(grant->device_id, paired.device_id);
    EXPECT_EQ(grant->tenant_id, tenant);
    EXPECT_EQ(grant->tenant_display, "Acme Ltda");
    EXPECT_FALSE(grant->restricted);

    // Rotation to a new key, signed by both.
    const auto new_key = key_from(0x32);
    const auto rot_challenge =
        service.issue_token_challenge(3, paired.claims, kNow + 12, 60).value();
    const RotationStatement statement{rot_challenge.challenge_id,
                                      to_array(rot_challenge.nonce),
                                      paired.device_id,
                                      kid_of(device),
                                      new_key.public_key().bytes(),
                                      1};
    const auto by_current = sign_rotation_by_current_key(statement, device, kAudience).value();
    const auto by_new = sign_rotation_by_new_key(statement, new_key, kAudience).value();
    const auto rotated =
        service.rotate_key(by_current.to_bytes(), by_new.to_bytes(), paired.claims, kNow + 13);
    ASSERT_TRUE(rotated.has_value()) << debug_text(rotated.error());
    EXPECT_EQ(rotated->key_seq, 1u);
    EXPECT_EQ(service.check_device_token(paired.claims).error(), PairingError::of(K::KeyNotActive));

    const auto revoked = service.revoke_device(paired.device_id).value();
    EXPECT_EQ(revoked.revoked_keys, 2u);  // the active key and the historical one

    const std::string pid = to_hex(paired.pairing_id);
    const std::string did = to_hex(paired.device_id);
    EXPECT_EQ(texts(*audit), (std::vector<std::string>{
                                 "PairingSubmitted(" + pid + ", New)",
                                 "PairingConfirmed(" + pid + ", " + did + ")",
                                 "LocalAccepted(" + pid + ")",
                                 "KeyRotated(" + did + ", " + to_hex(kid_of(device)) + " -> " +
                                     to_hex(kid_of(new_key)) + ", seq 1)",
                                 "DeviceRevoked(" + did + ")",
                             }));
}

TEST_F(PairingFlow, TamperedOrMisdirectedProofsFailWithoutUsingTheChallenge) {
    pair_device();
    const auto challenge =
        service.issue_challenge(ChallengeBinding::device_auth(kid_of(device)), kNow, 60).value();
    const auto good = auth_proof(challenge);
    audit->lock().events.clear();
    const auto before_unknown = PairingService::unknown_kid_count();

    auto tampered = good;
    tampered[tampered.size() - 70] ^= 0x01;  // a payload byte (the kid)
    auto bad_signature = good;
    bad_signature.back() ^= 0x80;
    // Signed by a key the store does not know.
    const auto stranger = key_from(0x99);
    const auto unknown = sign_device_auth_proof(
        {challenge.challenge_id, filled<32>(0), kid_of(stranger)}, stranger, kAudience);
    // Verifies under the header key, but the payload names another kid.
    const auto other_kid =
        sign_device_message(encode_device_auth_proof({challenge.challenge_id,
                                                      to_array(challenge.nonce), kid_of(stranger)}),
                            DeviceMessageKind::DeviceAuth, device, kAudience);
    const auto other_audience =
        sign_device_auth_proof({challenge.challenge_id, to_array(challenge.nonce), kid_of(device)},
                               device, "https://elsewhere.example");

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        PairingError error;
    };
    const Case cases[] = {
        {"flipped payload bit", tampered, PairingError::of(K::BadSignature)},
        {"flipped signature bit", bad_signature, PairingError::of(K::BadSignature)},
        {"unknown kid", unknown->to_bytes(), PairingError::of(K::KeyUnknown)},
        {"payload kid differs", other_kid.to_bytes(), PairingError::of(K::KidMismatch)},
        {"other audience", other_audience->to_bytes(), PairingError::of(K::BadSignature)},
        {"not an envelope", {0xd2, 0x84}, PairingError::of(K::Malformed)},
        {"empty", {}, PairingError::of(K::Malformed)},
    };
    std::vector<std::string> expected_audit;
    for (const auto& c : cases) {
        const auto result = service.authenticate_device(c.bytes, kNow + 1);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what << ": " << debug_text(result.error());
        expected_audit.push_back("VerificationFailed(DeviceAuth, " + debug_text(c.error) + ")");
    }
    EXPECT_EQ(texts(*audit), expected_audit);
    EXPECT_EQ(PairingService::unknown_kid_count(), before_unknown + 1);

    // None of these used the challenge up: the genuine proof still works once.
    EXPECT_TRUE(service.authenticate_device(good, kNow + 2).has_value());
    const auto replay = service.authenticate_device(good, kNow + 3);
    EXPECT_EQ(replay.error(), PairingError::of_challenge(ChallengeError::Consumed));
    EXPECT_EQ(to_text(replay.error()), "desafio: desafio já consumido");
}

TEST_F(PairingFlow, UnknownKidCountsAndAuditsOnce) {
    const auto stranger = key_from(0x98);
    const auto challenge =
        service.issue_challenge(ChallengeBinding::device_auth(kid_of(stranger)), kNow, 60).value();
    const auto before = PairingService::unknown_kid_count();
    // A wrong nonce too: the unknown kid decides first.
    const auto proof =
        sign_device_auth_proof({challenge.challenge_id, filled<32>(1), kid_of(stranger)}, stranger,
                               kAudience)
            .value();
    EXPECT_EQ(service.authenticate_device(proof.to_bytes(), kNow).error(),
              PairingError::of(K::KeyUnknown));
    EXPECT_EQ(PairingService::unknown_kid_count(), before + 1);
    EXPECT_EQ(texts(*audit),
              std::vector<std::string>{"VerificationFailed(DeviceAuth, KeyUnknown)"});
    // The challenge is untouched.
    EXPECT_TRUE(store->consume_challenge(challenge.challenge_id, 0, kNow).has_value());
}

TEST_F(PairingFlow, ChallengeMisuse) {
    pair_device();
    // A device-auth challenge answered by a pairing proof.
    const auto auth_challenge =
        service.issue_challenge(ChallengeBinding::device_auth(kid_of(device)), kNow, 60).value();
    EXPECT_EQ(service.submit_pairing(pairing_proof(auth_challenge), kNow).error(),
              PairingError::of_challenge(ChallengeError::PurposeMismatch));

    // A wrong nonce uses the challenge up.
    const auto proof = sign_device_auth_proof(
        {auth_challenge.challenge_id, filled<32>(7), kid_of(device)}, device, kAudience);
    EXPECT_EQ(service.authenticate_device(proof->to_bytes(), kNow).error(),
              PairingError::of(K::ChallengeMismatch));
    EXPECT_EQ(service.authenticate_device(auth_proof(auth_challenge), kNow).error(),
              PairingError::of_challenge(ChallengeError::Consumed));

    // Bound to another kid.
    const auto other =
        service.issue_challenge(ChallengeBinding::device_auth(filled<32>(3)), kNow, 60).value();
    EXPECT_EQ(service.authenticate_device(auth_proof(other), kNow).error(),
              PairingError::of(K::ChallengeMismatch));

    const auto late =
        service.issue_challenge(ChallengeBinding::device_auth(kid_of(device)), kNow, 5).value();
    EXPECT_EQ(service.authenticate_device(auth_proof(late), kNow + 6).error(),
              PairingError::of_challenge(ChallengeError::Expired));
    Challenge never = late;
    never.challenge_id = filled<16>(0xee);
    EXPECT_EQ(service.authenticate_device(auth_proof(never), kNow).error(),
              PairingError::of_challenge(ChallengeError::Unknown));
}

TEST_F(PairingFlow, SubmissionsUnderOneCode) {
    const auto first = service.issue_challenge(ChallengeBinding::pairing(), kNow, 60).value();
    const auto pid = service.submit_pairing(pairing_proof(first), kNow)->pairing_id;
    const auto again = service.issue_challenge(ChallengeBinding::pairing(), kNow, 60).value();
    EXPECT_EQ(service.submit_pairing(pairing_proof(again), kNow)->outcome,
              SubmissionOutcome::Resubmitted);
    device = key_from(0x41);
    const auto rival = service.issue_challenge(ChallengeBinding::pairing(), kNow, 60).value();
    EXPECT_EQ(service.submit_pairing(pairing_proof(rival), kNow)->outcome,
              SubmissionOutcome::Contested);
    EXPECT_EQ(service
                  .confirm_pairing(shown_code, pairing_fingerprint_value(kid_of(device)), tenant,
                                   "Acme", kNow)
                  .error(),
              PairingError::of(K::PairingContested));
    EXPECT_EQ(texts(*audit).back(), "ConfirmRefused(PairingContested)");
    EXPECT_EQ(texts(*audit).front(), "PairingSubmitted(" + to_hex(pid) + ", New)");

    // A code below the entropy floor is refused before any signature work.
    shown_code = "ABCDEFG";
    const auto weak = service.issue_challenge(ChallengeBinding::pairing(), kNow, 60).value();
    EXPECT_EQ(service.submit_pairing(pairing_proof(weak), kNow).error(),
              PairingError::of(K::CodePolicy));
    EXPECT_EQ(texts(*audit).back(), "VerificationFailed(DevicePairing, CodePolicy)");
}

TEST_F(PairingFlow, LocalRefusalAndExpiredAcceptance) {
    const auto challenge = service.issue_challenge(ChallengeBinding::pairing(), kNow, 60).value();
    const auto pid = service.submit_pairing(pairing_proof(challenge), kNow)->pairing_id;
    EXPECT_EQ(service
                  .confirm_pairing(shown_code, pairing_fingerprint_value(kid_of(device)) ^ 1,
                                   tenant, "Acme", kNow)
                  .error(),
              PairingError::of(K::FingerprintMismatch));
    const auto confirmed =
        service
            .confirm_pairing(shown_code, pairing_fingerprint_value(kid_of(device)), tenant, "Acme",
                             kNow)
            .value();
    EXPECT_EQ(confirmed.acceptance_deadline, kNow + 600);
    EXPECT_EQ(service.confirm_pairing(shown_code, 0, tenant, "Acme", kNow).error(),
              PairingError::of(K::PairingClosed));
    const DeviceTokenClaims claims{confirmed.device_id, kid_of(device), 0, true};

    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        hi = hi << 8 | pid[i];
        lo = lo << 8 | pid[8 + i];
    }
    EXPECT_EQ(service.pairing_state(hi, lo)->status, PairingStatus::Confirmed);
    EXPECT_TRUE(service.expire_acceptances(kNow + 600).ids.empty());
    const auto expired = service.expire_acceptances(kNow + 601);
    ASSERT_EQ(expired.ids.size(), 1u);
    EXPECT_EQ(service.refuse_locally(pid, claims).error(), PairingError::of(K::KeyNotActive));
    EXPECT_EQ(service.pairing_state(hi, lo)->status, PairingStatus::Expired);

    EXPECT_EQ(texts(*audit),
              (std::vector<std::string>{
                  "PairingSubmitted(" + to_hex(pid) + ", New)",
                  "FingerprintMismatch",
                  "ConfirmRefused(FingerprintMismatch)",
                  "PairingConfirmed(" + to_hex(pid) + ", " + to_hex(confirmed.device_id) + ")",
                  "ConfirmOnClosedCode",
                  "ConfirmRefused(PairingClosed)",
                  "AcceptanceExpired(" + to_hex(pid) + ")",
                  "VerificationFailed(DevicePairingAccept, KeyNotActive)",
              }));
}

TEST_F(PairingFlow, LocalAcceptanceRefusals) {
    const auto challenge = service.issue_challenge(ChallengeBinding::pairing(), kNow, 60).value();
    const auto pid = service.submit_pairing(pairing_proof(challenge), kNow)->pairing_id;
    const auto confirmed =
        service
            .confirm_pairing(shown_code, pairing_fingerprint_value(kid_of(device)), tenant, "Acme",
                             kNow)
            .value();
    const DeviceTokenClaims claims{confirmed.device_id, kid_of(device), 0, true};
    const auto accept = [&](const TenantId& named_tenant, const DeviceTokenClaims& token,
                            std::uint64_t when) {
        const auto c = service.issue_token_challenge(2, claims, when, 60).value();
        const PairingAcceptance a{c.challenge_id, to_array(c.nonce), kid_of(device),
                                  confirmed.device_id, named_tenant};
        return service.accept_locally(sign_pairing_acceptance(a, device, kAudience)->to_bytes(),
                                      pid, token, when);
    };
    auto other_device = claims;
    other_device.device_id = filled<16>(0x01);
    auto full_token = claims;
    full_token.restricted = false;
    EXPECT_EQ(accept(filled<16>(0x71), claims, kNow).error(), PairingError::of(K::TenantMismatch));
    EXPECT_EQ(accept(tenant, other_device, kNow).error(), PairingError::of(K::DeviceMismatch));
    EXPECT_EQ(accept(tenant, full_token, kNow).error(), PairingError::of(K::StaleToken));
    EXPECT_EQ(accept(tenant, claims, kNow + 601).error(), PairingError::of(K::AcceptanceExpired));
    EXPECT_TRUE(accept(tenant, claims, kNow + 600).has_value());
    EXPECT_EQ(service.issue_token_challenge(2, claims, kNow, 60).error(),
              PairingError::of(K::StaleToken));
    EXPECT_EQ(service.refuse_locally(pid, full_token).error(),
              PairingError::of(K::NotAwaitingAcceptance));
}

TEST_F(PairingFlow, LocalRefusalRevokesTheWaitingDevice) {
    const auto challenge = service.issue_challenge(ChallengeBinding::pairing(), kNow, 60).value();
    const auto pid = service.submit_pairing(pairing_proof(challenge), kNow)->pairing_id;
    const auto confirmed =
        service
            .confirm_pairing(shown_code, pairing_fingerprint_value(kid_of(device)), tenant, "Acme",
                             kNow)
            .value();
    const DeviceTokenClaims claims{confirmed.device_id, kid_of(device), 0, true};
    ASSERT_TRUE(service.refuse_locally(pid, claims).has_value());
    EXPECT_EQ(texts(*audit).back(), "LocalRefused(" + to_hex(pid) + ")");
    EXPECT_EQ(service.check_device_token(claims).error(), PairingError::of(K::KeyNotActive));
}

// A store that answers as told and remembers which operations were called.
class ScriptedStore final : public PairingStore {
  public:
    std::vector<std::string> calls;
    std::expected<Challenge, ChallengeError> challenge = std::unexpected(ChallengeError::Unknown);
    std::optional<ActiveKey> active;
    std::optional<PublicKeyBytes> key;
    std::optional<StoredDevice> device;
    std::optional<PairingError> confirm_error;
    std::uint64_t seen_deadline = 0;
    AcceptanceExpiry expiry;

    std::expected<Challenge, ChallengeError> consume_challenge(const ChallengeId&, std::uint8_t,
                                                               std::uint64_t) override {
        calls.push_back("consume_challenge");
        return challenge;
    }
    std::expected<Challenge, ChallengeError> issue_challenge(const ChallengeBinding& binding,
                                                             std::uint64_t a,
                                                             std::uint64_t b) override {
        calls.push_back("issue_challenge");
        return Challenge::issue(binding, a, b);
    }
    std::optional<ActiveKey> active_key(const Kid&) override {
        calls.push_back("active_key");
        return active;
    }
    std::optional<PublicKeyBytes> find_device_key(const Kid&) override {
        calls.push_back("find_device_key");
        return key;
    }
    std::optional<StoredDevice> device_record(const DeviceId&) override {
        calls.push_back("device_record");
        return device;
    }
    bool public_key_used(const PublicKeyBytes&) override { return false; }
    std::expected<void, PairingError> revoke_key(const Kid&) override {
        calls.push_back("revoke_key");
        return std::unexpected(PairingError::of(K::KeyUnknown));
    }
    std::expected<DeviceRevocation, PairingError> revoke_device(const DeviceId&) override {
        return std::unexpected(PairingError::of(K::DeviceMismatch));
    }
    std::expected<DeviceTokenGrant, PairingError> grant_device_token(const ChallengeId&, const Kid&,
                                                                     std::uint64_t) override {
        return DeviceTokenGrant{};
    }
    std::expected<RotationRecord, PairingError> rotate_key(const ChallengeId&, const DeviceId&,
                                                           const Kid&, std::uint64_t,
                                                           const PublicKeyBytes&,
                                                           std::uint64_t) override {
        calls.push_back("rotate_key");
        return RotationRecord{};
    }
    std::expected<SubmissionRecord, PairingError> submit_pairing(const CodeLookupKey&,
                                                                 const PublicKeyBytes&,
                                                                 const ChallengeId&,
                                                                 const PairingId&, std::uint64_t,
                                                                 std::uint64_t) override {
        return SubmissionRecord{};
    }
    std::expected<PairingView, PairingError> pairing_by_code(const CodeLookupKey&,
                                                             std::uint64_t) override {
        return std::unexpected(PairingError::of(K::PairingUnknown));
    }
    std::expected<ConfirmationRecord, PairingError> confirm_pairing(
        const CodeLookupKey&, std::uint64_t, const TenantId&, std::string_view, const DeviceId&,
        std::uint64_t deadline, std::uint64_t) override {
        calls.push_back("confirm_pairing");
        seen_deadline = deadline;
        if (confirm_error)
            return std::unexpected(*confirm_error);
        return ConfirmationRecord{};
    }
    std::expected<LocalAnswerRecord, PairingError> accept_locally(const ChallengeId&,
                                                                  const PairingId&, const DeviceId&,
                                                                  const Kid&, const TenantId&,
                                                                  std::uint64_t) override {
        return LocalAnswerRecord{};
    }
    std::expected<LocalAnswerRecord, PairingError> refuse_locally(const PairingId&,
                                                                  const DeviceTokenClaims&,
                                                                  const Kid&,
                                                                  std::uint64_t) override {
        return LocalAnswerRecord{};
    }
    std::expected<PairingView, PairingError> pairing_state(std::uint64_t, std::uint64_t) override {
        return std::unexpected(PairingError::of(K::PairingUnknown));
    }
    AcceptanceExpiry expire_acceptances(std::uint64_t) override { return expiry; }
};

class ScriptedService : public ::testing::Test {
  protected:
    std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
    std::shared_ptr<MemoryPairingAudit> audit = std::make_shared<MemoryPairingAudit>();
    DeviceId device_id = filled<16>(0x10);
    Kid kid = filled<32>(0x20);

    PairingService make(std::uint64_t ttl = 600, RandomFill random = system_random()) {
        return PairingService::create(store, audit, kAudience, kPepper,
                                      PairingCodePolicy{std::nullopt, ttl}, std::move(random));
    }
    void device_in_state(std::uint8_t state, std::uint64_t seq = 4) {
        store->active = ActiveKey{seq, device_id};
        store->device = StoredDevice{filled<16>(0x30), kid, seq, state};
    }
    DeviceTokenClaims claims(bool restricted, std::uint64_t seq = 4) const {
        return {device_id, kid, seq, restricted};
    }
};

TEST_F(ScriptedService, CheckDeviceToken) {
    const auto service = make();
    struct Case {
        const char* what;
        std::function<void()> setup;
        DeviceTokenClaims claims;
        std::expected<bool, PairingError> expected;
    };
    const auto err = [](K k) { return std::unexpected(PairingError::of(k)); };
    const Case cases[] = {
        {"key not active", [&] { store->active.reset(); }, claims(false), err(K::KeyNotActive)},
        {"key of another device",
         [&] {
             device_in_state(1);
             store->active->device_id = filled<16>(0x11);
         },
         claims(false), err(K::DeviceMismatch)},
        {"no device record",
         [&] {
             device_in_state(1);
             store->device.reset();
         },
         claims(false), err(K::DeviceMismatch)},
        {"older key_seq", [&] { device_in_state(1, 5); }, claims(false, 4), err(K::StaleToken)},
        {"record under another kid",
         [&] {
             device_in_state(1);
             store->device->kid = filled<32>(1);
         },
         claims(false), err(K::StaleToken)},
        {"waiting, full token", [&] { device_in_state(0); }, claims(false), err(K::StaleToken)},
        {"accepted, restricted token", [&] { device_in_state(1); }, claims(true),
         err(K::StaleToken)},
        {"revoked", [&] { device_in_state(2); }, claims(false), err(K::DeviceRevoked)},
        {"revoked, restricted", [&] { device_in_state(7); }, claims(true), err(K::DeviceRevoked)},
        {"waiting", [&] { device_in_state(0); }, claims(true), true},
        {"accepted", [&] { device_in_state(1); }, claims(false), false},
    };
    for (const auto& c : cases) {
        c.setup();
        EXPECT_EQ(service.check_device_token(c.claims), c.expected) << c.what;
    }
    device_in_state(0);
    EXPECT_EQ(service.require_full_token(claims(true)).error(), PairingError::of(K::NotAccepted));
}

TEST_F(ScriptedService, ChallengeIssuingServesOnlyItsPurposes) {
    const auto service = make();
    for (const auto& binding : {ChallengeBinding::pairing_accept(device_id, kid),
                                ChallengeBinding::rotation(device_id, kid)})
        EXPECT_EQ(service.issue_challenge(binding, kNow, 60).error(),
                  PairingError::of(K::WrongPurpose));
    EXPECT_TRUE(store->calls.empty());
    EXPECT_EQ(service.issue_challenge(ChallengeBinding::pairing(), kNow, 0).error(),
              PairingError::of_challenge(ChallengeError::InvalidValidity));

    device_in_state(1);
    EXPECT_EQ(service.issue_token_challenge(0, claims(false), kNow, 60).error(),
              PairingError::of(K::WrongPurpose));
    EXPECT_EQ(service.issue_token_challenge(1, claims(false), kNow, 60).error(),
              PairingError::of(K::WrongPurpose));
    EXPECT_EQ(service.issue_token_challenge(4, claims(false), kNow, 60).error(),
              PairingError::of(K::WrongPurpose));
    EXPECT_EQ(service.issue_token_challenge(2, claims(false), kNow, 60).error(),
              PairingError::of(K::NotAwaitingAcceptance));
    const auto rotation = service.issue_token_challenge(3, claims(false), kNow, 60).value();
    EXPECT_EQ(rotation.binding, ChallengeBinding::rotation(device_id, kid));

    device_in_state(0);
    EXPECT_EQ(service.issue_token_challenge(3, claims(true), kNow, 60).error(),
              PairingError::of(K::NotAccepted));
    EXPECT_EQ(service.issue_token_challenge(2, claims(true), kNow, 60)->binding,
              ChallengeBinding::pairing_accept(device_id, kid));
    store->active.reset();
    EXPECT_EQ(service.issue_token_challenge(2, claims(true), kNow, 60).error(),
              PairingError::of(K::KeyNotActive));
    EXPECT_TRUE(audit->events().empty());
}

TEST_F(ScriptedService, ConfirmationAuditsAndDeadline) {
    struct Case {
        std::optional<PairingError> store_error;
        std::string code;
        std::vector<std::string> audit;
        bool store_called;
    };
    const Case cases[] = {
        {PairingError::of(K::PairingClosed),
         "K7Q2MX9ZTB",
         {"ConfirmOnClosedCode", "ConfirmRefused(PairingClosed)"},
         true},
        {PairingError::of(K::FingerprintMismatch),
         "K7Q2MX9ZTB",
         {"FingerprintMismatch", "ConfirmRefused(FingerprintMismatch)"},
         true},
        {PairingError::of(K::PairingUnknown),
         "K7Q2MX9ZTB",
         {"ConfirmRefused(PairingUnknown)"},
         true},
        {std::nullopt, "K7Q2\tMX9ZTB", {"ConfirmRefused(InvalidCode)"}, false},
        {std::nullopt, "SHORT", {"ConfirmRefused(CodePolicy)"}, false},
    };
    const auto service = make();
    for (const auto& c : cases) {
        store->calls.clear();
        audit->lock().events.clear();
        store->confirm_error = c.store_error;
        EXPECT_FALSE(service.confirm_pairing(c.code, 1, {}, "Acme", kNow).has_value());
        EXPECT_EQ(texts(*audit), c.audit);
        EXPECT_EQ(!store->calls.empty(), c.store_called);
    }

    store->confirm_error.reset();
    const RandomFill broken = [](std::span<std::uint8_t>) {
        return std::expected<void, crypto::RandomError>(
            std::unexpected(crypto::RandomError::Unavailable));
    };
    audit->lock().events.clear();
    EXPECT_EQ(make(600, broken).confirm_pairing("K7Q2MX9ZTB", 1, {}, "Acme", kNow).error(),
              PairingError::of(K::Rng));
    EXPECT_EQ(texts(*audit), std::vector<std::string>{"ConfirmRefused(Rng)"});

    struct Ttl {
        std::uint64_t ttl;
        std::uint64_t now;
        std::uint64_t deadline;
    };
    for (const auto& t : {Ttl{0, kNow, kNow + 1}, Ttl{10'000, kNow, kNow + 600},
                          Ttl{600, UINT64_MAX - 10, UINT64_MAX}, Ttl{42, kNow, kNow + 42}}) {
        ASSERT_TRUE(make(t.ttl).confirm_pairing("K7Q2MX9ZTB", 1, {}, "Acme", t.now).has_value());
        EXPECT_EQ(store->seen_deadline, t.deadline) << t.ttl;
    }
}

TEST_F(ScriptedService, RevocationsAndExpiryAuditOnlySuccess) {
    const auto service = make();
    EXPECT_EQ(service.revoke_key(kid).error(), PairingError::of(K::KeyUnknown));
    EXPECT_EQ(service.revoke_device(device_id).error(), PairingError::of(K::DeviceMismatch));
    EXPECT_TRUE(service.expire_acceptances(kNow).ids.empty());
    EXPECT_TRUE(audit->events().empty());
    store->expiry.ids = {filled<16>(1), filled<16>(0xa0)};
    service.expire_acceptances(kNow);
    EXPECT_EQ(texts(*audit),
              (std::vector<std::string>{"AcceptanceExpired(" + to_hex(filled<16>(1)) + ")",
                                        "AcceptanceExpired(" + to_hex(filled<16>(0xa0)) + ")"}));
}

class Rotation : public ScriptedService {
  protected:
    crypto::Ed25519SigningKey current = key_from(0x51);
    crypto::Ed25519SigningKey next = key_from(0x52);
    ChallengeId challenge_id = filled<16>(0x60);

    RotationStatement statement(std::uint64_t seq) {
        kid = kid_of(current);
        auto c = Challenge::issue(ChallengeBinding::rotation(device_id, kid), kNow, 60).value();
        c.challenge_id = challenge_id;
        ChallengeNonce nonce{};
        std::copy(c.nonce.data(), c.nonce.data() + 32, nonce.begin());
        store->challenge = c;
        store->key = current.public_key().bytes();
        return {challenge_id, nonce, device_id, kid, next.public_key().bytes(), seq};
    }
    std::expected<RotationRecord, PairingError> rotate(const RotationStatement& s,
                                                       std::uint64_t token_seq) {
        const auto a = sign_rotation_by_current_key(s, current, kAudience).value();
        const auto b = sign_rotation_by_new_key(s, next, kAudience).value();
        return make().rotate_key(a.to_bytes(), b.to_bytes(), claims(false, token_seq), kNow);
    }
};

TEST_F(Rotation, KeySeqMustBeTheNextOne) {
    auto s = statement(5);
    device_in_state(1, 4);
    store->device->kid = kid;
    EXPECT_TRUE(rotate(s, 4).has_value());
    s = statement(4);
    EXPECT_EQ(rotate(s, 4).error(), PairingError::of(K::KeySeq));
    s = statement(0);  // max + 1 would wrap to 0
    device_in_state(1, UINT64_MAX);
    store->device->kid = kid;
    EXPECT_EQ(rotate(s, UINT64_MAX).error(), PairingError::of(K::KeySeq));
    EXPECT_EQ(texts(*audit).back(), "VerificationFailed(DeviceRotation, KeySeq)");
}

TEST_F(Rotation, BothCopiesMustCarryTheSamePayload) {
    auto s = statement(5);
    device_in_state(1, 4);
    const auto a = sign_rotation_by_current_key(s, current, kAudience).value();
    auto other = s;
    other.key_seq = 6;
    const auto b = sign_rotation_by_new_key(other, next, kAudience).value();
    EXPECT_EQ(make().rotate_key(a.to_bytes(), b.to_bytes(), claims(false), kNow).error(),
              PairingError::invalid_format("payloads de rotação divergentes"));
    // Swapped signers: each header names the other key.
    const auto b_ok = sign_rotation_by_new_key(s, next, kAudience).value();
    EXPECT_EQ(make().rotate_key(b_ok.to_bytes(), a.to_bytes(), claims(false), kNow).error(),
              PairingError::of(K::KidMismatch));
    EXPECT_TRUE(std::find(store->calls.begin(), store->calls.end(), "consume_challenge") ==
                store->calls.end());
}

TEST(PairingAuditEvent, TextForms) {
    const auto id = filled<16>(0xa0);
    const auto id2 = filled<16>(0xb0);
    const auto k1 = filled<32>(0x00);
    const auto k2 = filled<32>(0x20);
    using E = PairingAuditEvent;
    struct Case {
        PairingAuditEvent event;
        std::string text;
    };
    const Case cases[] = {
        {E::verification_failed(DevicePurpose::DeviceAuth, PairingError::of(K::KeyUnknown)),
         "VerificationFailed(DeviceAuth, KeyUnknown)"},
        {E::verification_failed(DevicePurpose::DeviceRotation,
                                PairingError::of_challenge(ChallengeError::Expired)),
         "VerificationFailed(DeviceRotation, Challenge(Expired))"},
        {E::verification_failed(DevicePurpose::DevicePairing,
                                PairingError::invalid_format("rótulo ausente")),
         "VerificationFailed(DevicePairing, InvalidFormat(\"rótulo ausente\"))"},
        {E::pairing_submitted(id, SubmissionOutcome::Saturated),
         "PairingSubmitted(" + to_hex(id) + ", Saturated)"},
        {E::pairing_confirmed(id, id2),
         "PairingConfirmed(" + to_hex(id) + ", " + to_hex(id2) + ")"},
        {E::confirm_refused(PairingError::of(K::PairingClosed)), "ConfirmRefused(PairingClosed)"},
        {E::fingerprint_mismatch(), "FingerprintMismatch"},
        {E::confirm_on_closed_code(), "ConfirmOnClosedCode"},
        {E::local_accepted(id), "LocalAccepted(" + to_hex(id) + ")"},
        {E::local_refused(id), "LocalRefused(" + to_hex(id) + ")"},
        {E::acceptance_expired(id), "AcceptanceExpired(" + to_hex(id) + ")"},
        {E::key_rotated(id, k1, k2, 18446744073709551615u), "KeyRotated(" + to_hex(id) + ", " +
                                                                to_hex(k1) + " -> " + to_hex(k2) +
                                                                ", seq 18446744073709551615)"},
        {E::key_revoked(k2), "KeyRevoked(" + to_hex(k2) + ")"},
        {E::device_revoked(id2), "DeviceRevoked(" + to_hex(id2) + ")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_text(c.event), c.text);
    EXPECT_EQ(to_hex(id), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

}  // namespace
}  // namespace zel::identity
