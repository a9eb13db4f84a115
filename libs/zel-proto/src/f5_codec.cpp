#include <fmt/format.h>

#include <limits>

#include "f5_names.hpp"
#include "json_forms.hpp"
#include "zel/json/writer.hpp"
#include "zel/proto/f5.hpp"

namespace zel::proto {
namespace {

using json::Field;
using json::Reader;
using json::Status;

constexpr std::string_view kMessageExpected = "internally tagged enum Message";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Bounds of the base64url members, in characters.
constexpr std::size_t kSignedMin = 2, kSignedMax = 8192;
constexpr std::size_t kProofMin = 2, kProofMax = 1024;
constexpr std::size_t kPayloadMin = 2, kPayloadMax = 512;

Status fail_fixed(Reader& r, std::string_view text) {
    return std::unexpected(r.fail(std::string(text)));
}

// ---- member forms ----------------------------------------------------------

Status read_session_id(Reader& r, SessionId& out) {
    std::array<std::uint8_t, 16> bytes{};
    if (auto s = detail::read_base64_into(r, bytes); !s)
        return s;
    out = SessionId(bytes);
    return {};
}

Status read_version(Reader& r, std::uint64_t& out) {
    if (auto s = r.read_u64(out, "u64", kU64Max); !s)
        return s;
    if (out == 0)
        return fail_fixed(r, f5::kProtocolVersionText);
    return {};
}

template <class E, std::size_t N>
Status read_enum(Reader& r, const std::array<std::string_view, N>& names, E& out) {
    std::size_t index = 0;
    if (auto s = detail::read_enum(r, names, index); !s)
        return s;
    out = static_cast<E>(index);
    return {};
}

template <class Rule>
Status read_text(Reader& r, std::optional<ContractText<Rule>>& out) {
    return detail::read_contract(r, out);
}

// A member that may be null: null leaves `out` empty.
template <class T, class F>
Status read_nullable(Reader& r, std::optional<T>& out, F&& read) {
    auto null = r.take_null();
    if (!null)
        return std::unexpected(std::move(null.error()));
    if (*null) {
        out.reset();
        return {};
    }
    return read(r);
}

Status read_permissions(Reader& r, std::vector<Permission>& out) {
    out.clear();
    return r.read_array([&](Reader& r) -> Status {
        std::optional<Permission> p;
        if (auto s = detail::read_contract(r, p); !s)
            return s;
        out.push_back(std::move(*p));
        return {};
    });
}

// ---- record readers --------------------------------------------------------
// Each reads the members kept beside "type", in the order of the text.

constexpr Field kHelloFields[] = {{"protocol_version", true}, {"role", true}};
constexpr Field kHelloAckFields[] = {{"protocol_version", true}};
constexpr Field kOpChallengeFields[] = {{"session_id", true}, {"server_nonce", true}};
constexpr Field kOpAuthFields[] = {{"token", true}, {"proof", true}};
constexpr Field kSessionOnlyFields[] = {{"session_id", true}};
constexpr Field kSessionRequestFields[] = {
    {"session_id", true}, {"scope", true}, {"public_id", false}};
constexpr Field kAuthzChallengeFields[] = {{"session_id", true}, {"nonce_agent", true}};
constexpr Field kSignedFields[] = {{"session_id", true}, {"cose_sign1", true}};
constexpr Field kSdpOfferFields[] = {{"session_id", true}, {"sdp", true}, {"nonce_operator", true}};
constexpr Field kSdpAnswerFields[] = {{"session_id", true}, {"sdp", true}, {"nonce_agent", true}};
constexpr Field kContextFields[] = {{"session_id", true}, {"role", true}, {"cose_sign1", true}};
constexpr Field kIceFields[] = {
    {"session_id", true}, {"candidate", true}, {"sdp_mid", true}, {"sdp_mline_index", true}};
constexpr Field kConsentFields[] = {
    {"session_id", true}, {"decision", true}, {"accepted_permissions", true}};
constexpr Field kPakeFields[] = {{"session_id", true},
                                 {"role", true},
                                 {"seq", true},
                                 {"nonce_operator", false},
                                 {"payload", true}};
constexpr Field kReasonFields[] = {{"session_id", true}, {"reason", true}};
constexpr Field kErrorFields[] = {{"code", true}, {"trace_id", true}, {"session_id", false}};

json::Record record_of(std::string_view expected, std::span<const Field> fields) {
    return json::Record{expected, fields};
}

Status read_hello(Reader& r, Hello& out) {
    return r.read_record(record_of("struct Hello", kHelloFields),
                         [&](std::size_t f, Reader& r) -> Status {
                             if (f == 0)
                                 return read_version(r, out.protocol_version);
                             return read_enum(r, f5::kRoleNames, out.role);
                         });
}

Status read_hello_ack(Reader& r, HelloAck& out) {
    return r.read_record(
        record_of("struct HelloAck", kHelloAckFields),
        [&](std::size_t, Reader& r) -> Status { return read_version(r, out.protocol_version); });
}

Status read_op_challenge(Reader& r, OperatorAuthChallenge& out) {
    return r.read_record(record_of("struct OperatorAuthChallenge", kOpChallengeFields),
                         [&](std::size_t f, Reader& r) -> Status {
                             if (f == 0)
                                 return read_session_id(r, out.session_id);
                             return detail::read_base64_into(r, out.server_nonce);
                         });
}

// The token goes straight into its zeroing holder; a later fault leaves it
// to be wiped with `out`.
Status read_op_auth(Reader& r, OperatorAuth& out) {
    return r.read_record(record_of("struct OperatorAuth", kOpAuthFields),
                         [&](std::size_t f, Reader& r) -> Status {
                             if (f == 0)
                                 return detail::read_base64_secret32(r, out.token);
                             return detail::read_base64_bounded(r, out.proof, kProofMin, kProofMax);
                         });
}

Status read_session_only(Reader& r, std::string_view expected, SessionId& out) {
    return r.read_record(record_of(expected, kSessionOnlyFields),
                         [&](std::size_t, Reader& r) -> Status { return read_session_id(r, out); });
}

Status read_session_request(Reader& r, SessionRequestRaw& out) {
    return r.read_record(record_of("struct SessionRequestRaw", kSessionRequestFields),
                         [&](std::size_t f, Reader& r) -> Status {
                             switch (f) {
                                 case 0:
                                     return read_session_id(r, out.session_id);
                                 case 1:
                                     return read_enum(r, f5::kScopeNames, out.scope);
                                 default:
                                     return read_nullable(r, out.public_id, [&](Reader& r) {
                                         return read_text(r, out.public_id);
                                     });
                             }
                         });
}

Status read_authz_challenge(Reader& r, AuthorizationChallenge& out) {
    return r.read_record(record_of("struct AuthorizationChallenge", kAuthzChallengeFields),
                         [&](std::size_t f, Reader& r) -> Status {
                             if (f == 0)
                                 return read_session_id(r, out.session_id);
                             return detail::read_base64_into(r, out.nonce_agent);
                         });
}

// authorization and pake_result: a session and a signed object.
template <class Bytes>
Status read_signed(Reader& r, std::string_view expected, SessionId& id, Bytes& cose) {
    return r.read_record(record_of(expected, kSignedFields),
                         [&](std::size_t f, Reader& r) -> Status {
                             if (f == 0)
                                 return read_session_id(r, id);
                             return detail::read_base64_bounded(r, cose, kSignedMin, kSignedMax);
                         });
}

Status read_sdp(Reader& r, std::string_view expected, std::span<const Field> fields, SessionId& id,
                std::optional<Sdp>& sdp, Nonce16& nonce) {
    return r.read_record(record_of(expected, fields), [&](std::size_t f, Reader& r) -> Status {
        switch (f) {
            case 0:
                return read_session_id(r, id);
            case 1:
                return read_text(r, sdp);
            default:
                return detail::read_base64_into(r, nonce);
        }
    });
}

Status read_context(Reader& r, SessionContext& out) {
    return r.read_record(record_of("struct SessionContext", kContextFields),
                         [&](std::size_t f, Reader& r) -> Status {
                             switch (f) {
                                 case 0:
                                     return read_session_id(r, out.session_id);
                                 case 1:
                                     return read_enum(r, f5::kRoleNames, out.role);
                                 default:
                                     return detail::read_base64_bounded(r, out.cose_sign1,
                                                                        kSignedMin, kSignedMax);
                             }
                         });
}

Status read_ice(Reader& r, SessionId& id, std::optional<Candidate>& candidate,
                std::optional<SdpMid>& mid, std::optional<std::uint64_t>& index) {
    return r.read_record(
        record_of("struct IceCandidate", kIceFields), [&](std::size_t f, Reader& r) -> Status {
            switch (f) {
                case 0:
                    return read_session_id(r, id);
                case 1:
                    return read_text(r, candidate);
                case 2:
                    return read_nullable(r, mid, [&](Reader& r) { return read_text(r, mid); });
                default:
                    return read_nullable(r, index, [&](Reader& r) -> Status {
                        std::uint64_t v = 0;
                        if (auto s = r.read_u64(v, "u64", kU64Max); !s)
                            return s;
                        index = v;
                        return {};
                    });
            }
        });
}

Status read_consent(Reader& r, ConsentRaw& out) {
    return r.read_record(record_of("struct ConsentRaw", kConsentFields),
                         [&](std::size_t f, Reader& r) -> Status {
                             switch (f) {
                                 case 0:
                                     return read_session_id(r, out.session_id);
                                 case 1:
                                     return read_enum(r, f5::kDecisionNames, out.decision);
                                 default:
                                     return read_permissions(r, out.accepted_permissions);
                             }
                         });
}

Status read_pake(Reader& r, PakeRaw& out) {
    return r.read_record(
        record_of("struct PakeRaw", kPakeFields), [&](std::size_t f, Reader& r) -> Status {
            switch (f) {
                case 0:
                    return read_session_id(r, out.session_id);
                case 1:
                    return read_enum(r, f5::kRoleNames, out.role);
                case 2: {
                    std::uint64_t v = 0;
                    if (auto s = r.read_u64(v, "u64", kU64Max); !s)
                        return s;
                    if (v > 7)
                        return fail_fixed(r, f5::kSeqText);
                    out.seq = static_cast<std::uint8_t>(v);
                    return {};
                }
                case 3:
                    return read_nullable(r, out.nonce_operator, [&](Reader& r) -> Status {
                        Nonce16 n{};
                        if (auto s = detail::read_base64_into(r, n); !s)
                            return s;
                        out.nonce_operator = n;
                        return {};
                    });
                default:
                    return detail::read_base64_bounded(r, out.payload, kPayloadMin, kPayloadMax);
            }
        });
}

template <class E, std::size_t N>
Status read_reason_record(Reader& r, std::string_view expected, SessionId& id,
                          const std::array<std::string_view, N>& names, E& reason) {
    return r.read_record(record_of(expected, kReasonFields),
                         [&](std::size_t f, Reader& r) -> Status {
                             if (f == 0)
                                 return read_session_id(r, id);
                             return read_enum(r, names, reason);
                         });
}

Status read_error(Reader& r, std::optional<ErrorCode>& code, std::optional<TraceId>& trace,
                  std::optional<SessionId>& id) {
    return r.read_record(record_of("struct ErrorMessage", kErrorFields),
                         [&](std::size_t f, Reader& r) -> Status {
                             switch (f) {
                                 case 0:
                                     return read_text(r, code);
                                 case 1:
                                     return read_text(r, trace);
                                 default:
                                     return read_nullable(r, id, [&](Reader& r) -> Status {
                                         SessionId v;
                                         if (auto s = read_session_id(r, v); !s)
                                             return s;
                                         id = v;
                                         return {};
                                     });
                             }
                         });
}

// A fault of step 4 or 5: the reason as it stands, without position.
using Decoded = std::expected<Message, std::string>;

template <class T>
Decoded done(Status s, T&& record) {
    if (!s)
        return std::unexpected(std::move(s.error().message));
    return Message(std::forward<T>(record));
}

template <class Raw, class Check>
Decoded checked(Status s, Raw&& raw, Check&& check) {
    if (!s)
        return std::unexpected(std::move(s.error().message));
    auto c = check(std::move(raw));
    if (!c)
        return std::unexpected(std::string(c.error()));
    return Message(std::move(*c));
}

// Reads the kept members as the members of `kind`, then its rule.
Decoded read_kind(MessageKind kind, Reader& r) {
    switch (kind) {
        case MessageKind::Hello: {
            Hello m;
            auto s = read_hello(r, m);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::HelloAck: {
            HelloAck m;
            auto s = read_hello_ack(r, m);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::OperatorAuthChallenge: {
            OperatorAuthChallenge m;
            auto s = read_op_challenge(r, m);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::OperatorAuth: {
            OperatorAuth m;
            auto s = read_op_auth(r, m);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::OperatorAuthOk: {
            OperatorAuthOk m;
            auto s = read_session_only(r, "struct OperatorAuthOk", m.session_id);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::SessionRequest: {
            SessionRequestRaw m;
            auto s = read_session_request(r, m);
            return checked(std::move(s), std::move(m), check_session_request);
        }
        case MessageKind::AuthorizationChallenge: {
            AuthorizationChallenge m;
            auto s = read_authz_challenge(r, m);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::Authorization: {
            Authorization m;
            auto s = read_signed(r, "struct Authorization", m.session_id, m.cose_sign1);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::SdpOffer:
        case MessageKind::SdpAnswer: {
            const bool offer = kind == MessageKind::SdpOffer;
            SessionId id;
            std::optional<Sdp> sdp;
            Nonce16 nonce{};
            auto s = offer ? read_sdp(r, "struct SdpOffer", kSdpOfferFields, id, sdp, nonce)
                           : read_sdp(r, "struct SdpAnswer", kSdpAnswerFields, id, sdp, nonce);
            if (!s)
                return std::unexpected(std::move(s.error().message));
            if (offer)
                return Message(SdpOffer{id, std::move(*sdp), nonce});
            return Message(SdpAnswer{id, std::move(*sdp), nonce});
        }
        case MessageKind::SessionContext: {
            SessionContext m;
            auto s = read_context(r, m);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::IceCandidate: {
            SessionId id;
            std::optional<Candidate> candidate;
            std::optional<SdpMid> mid;
            std::optional<std::uint64_t> index;
            auto s = read_ice(r, id, candidate, mid, index);
            if (!s)
                return std::unexpected(std::move(s.error().message));
            return Message(IceCandidate{id, std::move(*candidate), std::move(mid), index});
        }
        case MessageKind::Consent: {
            ConsentRaw m;
            auto s = read_consent(r, m);
            return checked(std::move(s), std::move(m), check_consent);
        }
        case MessageKind::Pake: {
            PakeRaw m;
            auto s = read_pake(r, m);
            return checked(std::move(s), std::move(m), check_pake);
        }
        case MessageKind::PakeResult: {
            PakeResult m;
            auto s = read_signed(r, "struct PakeResult", m.session_id, m.cose_sign1);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::PakeFailed: {
            PakeFailed m;
            auto s = read_session_only(r, "struct PakeFailed", m.session_id);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::ReauthorizationRequired: {
            ReauthorizationRequired m;
            auto s = read_reason_record(r, "struct ReauthorizationRequired", m.session_id,
                                        f5::kReauthNames, m.reason);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::SessionEnd: {
            SessionEnd m;
            auto s = read_reason_record(r, "struct SessionEnd", m.session_id, f5::kEndReasonNames,
                                        m.reason);
            return done(std::move(s), std::move(m));
        }
        case MessageKind::Error:
            break;
    }
    std::optional<ErrorCode> code;
    std::optional<TraceId> trace;
    std::optional<SessionId> id;
    auto s = read_error(r, code, trace, id);
    if (!s)
        return std::unexpected(std::move(s.error().message));
    return Message(ErrorMessage{std::move(*code), std::move(*trace), id});
}

// Every string under a kept member that carries a secret (an operator's
// "token", a session authorization's "cose_sign1") is zeroed before the kept
// copy is released, whatever the path out of decoding.
// The members are gathered in `members`, then kept in `kept`.
class SecretWipe {
  public:
    SecretWipe(json::Value::Object& members, json::Value& kept) : members_(members), kept_(kept) {}
    SecretWipe(const SecretWipe&) = delete;
    SecretWipe& operator=(const SecretWipe&) = delete;
    ~SecretWipe() {
        wipe(members_);
        if (auto kept = kept_.as_object())
            wipe(*kept);
    }

  private:
    static void wipe(std::span<json::Member> members) {
        for (auto& m : members) {
            if (m.name == "token" || m.name == "cose_sign1")
                json::wipe_strings(m.value);
        }
    }
    json::Value::Object& members_;
    json::Value& kept_;
};

F5CodecError out_of_contract(const json::Error& e) {
    return F5CodecError::out_of_contract(json::to_text(e));
}

// ---- writing ---------------------------------------------------------------

void put_b64(json::Writer& w, std::string_view key, std::span<const std::uint8_t> bytes) {
    w.key(key);
    w.string(encode_base64url(bytes));
}

void put_id(json::Writer& w, const SessionId& id) {
    put_b64(w, "session_id", id.bytes());
}

template <class E>
void put_enum(json::Writer& w, std::string_view key, E v) {
    w.key(key);
    w.string(wire_name(v));
}

void put_text(json::Writer& w, std::string_view key, std::string_view text) {
    w.key(key);
    w.string(text);
}

void put_members(json::Writer& w, const Hello& m) {
    w.key("protocol_version");
    w.u64(m.protocol_version);
    put_enum(w, "role", m.role);
}
void put_members(json::Writer& w, const HelloAck& m) {
    w.key("protocol_version");
    w.u64(m.protocol_version);
}
void put_members(json::Writer& w, const OperatorAuthChallenge& m) {
    put_id(w, m.session_id);
    put_b64(w, "server_nonce", m.server_nonce);
}
void put_members(json::Writer& w, const OperatorAuth& m) {
    {
        // The encoded token is wiped by its holder once copied out.
        SecretText token = encode_base64url_secret(m.token);
        put_text(w, "token", token.expose());
    }
    put_b64(w, "proof", m.proof);
}
void put_members(json::Writer& w, const OperatorAuthOk& m) {
    put_id(w, m.session_id);
}
void put_members(json::Writer& w, const SessionRequest& m) {
    put_id(w, m.session_id);
    put_enum(w, "scope", m.scope);
    if (m.public_id)
        put_text(w, "public_id", m.public_id->view());
}
void put_members(json::Writer& w, const AuthorizationChallenge& m) {
    put_id(w, m.session_id);
    put_b64(w, "nonce_agent", m.nonce_agent);
}
void put_members(json::Writer& w, const Authorization& m) {
    put_id(w, m.session_id);
    put_b64(w, "cose_sign1", m.cose_sign1);
}
void put_members(json::Writer& w, const SdpOffer& m) {
    put_id(w, m.session_id);
    put_text(w, "sdp", m.sdp.view());
    put_b64(w, "nonce_operator", m.nonce_operator);
}
void put_members(json::Writer& w, const SdpAnswer& m) {
    put_id(w, m.session_id);
    put_text(w, "sdp", m.sdp.view());
    put_b64(w, "nonce_agent", m.nonce_agent);
}
void put_members(json::Writer& w, const SessionContext& m) {
    put_id(w, m.session_id);
    put_enum(w, "role", m.role);
    put_b64(w, "cose_sign1", m.cose_sign1);
}
void put_members(json::Writer& w, const IceCandidate& m) {
    put_id(w, m.session_id);
    put_text(w, "candidate", m.candidate.view());
    w.key("sdp_mid");
    if (m.sdp_mid)
        w.string(m.sdp_mid->view());
    else
        w.null();
    w.key("sdp_mline_index");
    if (m.sdp_mline_index)
        w.u64(*m.sdp_mline_index);
    else
        w.null();
}
void put_members(json::Writer& w, const Consent& m) {
    put_id(w, m.session_id);
    put_enum(w, "decision", m.decision);
    w.key("accepted_permissions");
    w.begin_array();
    for (const auto& p : m.accepted_permissions)
        w.string(p.view());
    w.end_array();
}
void put_members(json::Writer& w, const Pake& m) {
    put_id(w, m.session_id);
    put_enum(w, "role", m.role);
    w.key("seq");
    w.u64(m.seq);
    if (m.nonce_operator)
        put_b64(w, "nonce_operator", *m.nonce_operator);
    put_b64(w, "payload", m.payload);
}
void put_members(json::Writer& w, const PakeResult& m) {
    put_id(w, m.session_id);
    put_b64(w, "cose_sign1", m.cose_sign1);
}
void put_members(json::Writer& w, const PakeFailed& m) {
    put_id(w, m.session_id);
}
void put_members(json::Writer& w, const ReauthorizationRequired& m) {
    put_id(w, m.session_id);
    put_enum(w, "reason", m.reason);
}
void put_members(json::Writer& w, const SessionEnd& m) {
    put_id(w, m.session_id);
    put_enum(w, "reason", m.reason);
}
void put_members(json::Writer& w, const ErrorMessage& m) {
    put_text(w, "code", m.code.view());
    put_text(w, "trace_id", m.trace_id.view());
    if (m.session_id)
        put_id(w, *m.session_id);
}

// The writer starts with room for 128 bytes. An operator_auth gets its whole
// size at once, so that no grown-out buffer is freed with the token in it.
std::size_t initial_room(const Message& message) {
    if (const auto* a = message.get_if<OperatorAuth>())
        return 64 + base64url_length(32) + base64url_length(a->proof.size());
    return 128;
}

}  // namespace

std::expected<Message, F5CodecError> decode_message(std::string_view text, std::size_t limit) {
    if (text.size() > limit)
        return std::unexpected(F5CodecError::too_large());

    Reader r(text);
    std::optional<MessageKind> kind;
    json::Value::Object members;
    json::Value kept;
    SecretWipe wipe(members, kept);

    // One pass over the text: "type" is taken aside, every other member is
    // kept whole, so nesting faults come before any name is judged.
    auto scan = r.read_object(kMessageExpected, [&](std::string_view name, Reader& r) -> Status {
        if (name == "type") {
            if (kind)
                return std::unexpected(json::Error{"duplicate field `type`", std::nullopt});
            std::string value;
            if (auto s = r.read_string(value, "variant identifier"); !s)
                return s;
            for (std::size_t k = 0; k < f5::kTypeNames.size(); ++k) {
                if (f5::kTypeNames[k] == value) {
                    kind = static_cast<MessageKind>(k);
                    return {};
                }
            }
            return std::unexpected(r.fail(fmt::format("unknown variant `{}`, expected {}", value,
                                                      json::declared_list(f5::kTypeNames))));
        }
        members.push_back(json::Member{name, json::Value()});
        return r.read(members.back().value);
    });
    if (!scan)
        return std::unexpected(out_of_contract(scan.error()));
    if (!kind)
        return std::unexpected(out_of_contract(r.fail("missing field `type`")));

    kept = json::Value(std::move(members));
    Reader kept_reader = Reader::over(kept);
    auto message = read_kind(*kind, kept_reader);
    if (!message)
        return std::unexpected(F5CodecError::out_of_contract(std::move(message.error())));

    if (auto s = r.finish(); !s)
        return std::unexpected(out_of_contract(s.error()));
    return std::move(*message);
}

std::expected<std::string, F5CodecError> encode_message(const Message& message, std::size_t limit) {
    json::Writer w(json::Style::Compact, initial_room(message));
    w.begin_object();
    put_text(w, "type", f5_message_kind_name(message));
    std::visit([&](const auto& m) { put_members(w, m); }, message.body());
    w.end_object();
    std::string text = w.take();
    if (text.size() > limit) {
        if (message.is<OperatorAuth>())
            secure_clear(text);
        return std::unexpected(F5CodecError::too_large());
    }
    return text;
}

}  // namespace zel::proto
