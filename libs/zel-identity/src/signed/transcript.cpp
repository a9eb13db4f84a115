#include "zel/identity/transcript.hpp"

#include <algorithm>

#include "payload_codec.hpp"

namespace zel::identity {

namespace {

ContextError same(const ContextError& e) {
    return e;
}

std::unexpected<ContextError> fail(ContextErrorKind kind) {
    return std::unexpected(detail::context_error(kind));
}
std::unexpected<ContextError> identity_mismatch(std::string_view field) {
    return std::unexpected(detail::context_error_with(ContextErrorKind::IdentityMismatch, field));
}
std::unexpected<ContextError> downgrade(std::string_view why) {
    return std::unexpected(detail::context_error_with(ContextErrorKind::Downgrade, why));
}

std::expected<void, ContextError> check_identity(const SessionContextBody& b,
                                                 const ExpectedPeer& expected) {
    if (const auto* host = std::get_if<ExpectedHostPeer>(&expected.identity)) {
        const auto* got = std::get_if<HostContextScope>(&b.scope);
        if (got == nullptr) {
            return identity_mismatch("scope");
        }
        if (got->tenant_id != host->tenant_id) {
            return identity_mismatch("tenant_id");
        }
        if (got->device_id != host->device_id) {
            return identity_mismatch("device_id");
        }
        if (got->operator_id != host->operator_id) {
            return identity_mismatch("operator_id");
        }
        return {};
    }
    const auto& parvel = std::get<ExpectedParvelPeer>(expected.identity);
    const auto* got = std::get_if<ParvelContextScope>(&b.scope);
    if (got == nullptr) {
        return identity_mismatch("scope");
    }
    if (got->responsible_tenant_id != parvel.responsible_tenant_id) {
        return identity_mismatch("responsible_tenant_id");
    }
    if (got->operator_id != parvel.operator_id) {
        return identity_mismatch("operator_id");
    }
    if (got->operator_display != parvel.operator_display) {
        return identity_mismatch("operator_display");
    }
    if (!detail::equal_ct(got->pake_confirm, parvel.pake_confirm)) {
        return identity_mismatch("pake_confirm");
    }
    return {};
}

std::ptrdiff_t rank_of(const std::vector<std::string>& ranking, const std::string& method) {
    const auto it = std::find(ranking.begin(), ranking.end(), method);
    return it == ranking.end() ? -1 : it - ranking.begin();
}

}  // namespace

Bytes32 session_transcript_digest(const SessionContextBody& b, std::string_view offer_sdp,
                                  std::string_view answer_sdp) {
    detail::Array items{
        detail::text_value("kesto/transcript/v1"),
        detail::bytes_value(b.authz_ref),
        detail::text_list_value(b.offered_methods),
        detail::text_value(b.auth_method),
        detail::uint_value(b.proto_ver),
        detail::bytes_value(b.nonce_operator),
        detail::bytes_value(b.nonce_agent),
    };
    if (const auto* p = std::get_if<ParvelContextScope>(&b.scope)) {
        items.push_back(detail::bytes_value(p->pake_confirm));
    }
    items.push_back(detail::text_value(offer_sdp));
    items.push_back(detail::text_value(answer_sdp));
    return detail::sha256(detail::encode(detail::array_value(std::move(items))));
}

std::expected<void, ContextError> MemoryContextReplayGuard::check_and_record(
    const Bytes16& session_id, const Bytes16& peer_nonce, std::uint64_t expires_at,
    std::uint64_t now) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second < now; });
    const auto [it, inserted] = entries_.try_emplace({session_id, peer_nonce}, expires_at);
    if (!inserted) {
        return fail(ContextErrorKind::Replayed);
    }
    return {};
}

std::expected<VerifiedSessionContext, ContextError> check_session_transcript(
    const CoseSign1& cose, Role peer_role, const VerifyingKey& peer_key, std::uint64_t now,
    const ContextPolicy& policy, const ExpectedPeer& expected, ContextReplayGuard& guard) {
    ZEL_TRY_AS(verified, verify_session_context(cose, peer_role, peer_key, now), same);
    const auto& b = verified.body;
    const std::uint64_t min_fmt = std::max<std::uint64_t>(policy.min_fmt_ver, 1);
    if (verified.fmt_ver < min_fmt || verified.fmt_ver > 1) {
        return fail(ContextErrorKind::VersionOutOfRange);
    }
    if (b.session_id != expected.session_id) {
        return identity_mismatch("session_id");
    }
    ZEL_CHECK_AS(check_identity(b, expected), same);
    const Bytes16& own = peer_role == Role::Operator ? b.nonce_agent : b.nonce_operator;
    if (!detail::equal_ct(own, expected.own_nonce)) {
        return fail(ContextErrorKind::OwnNonceMissing);
    }
    if (b.proto_ver < policy.min_proto_ver) {
        return downgrade("proto_ver abaixo do mínimo");
    }
    if (b.offered_methods != policy.offered_methods) {
        return downgrade("offered_methods difere do oferecido");
    }
    if (std::find(b.offered_methods.begin(), b.offered_methods.end(), b.auth_method) ==
        b.offered_methods.end()) {
        return downgrade("auth_method fora de offered_methods");
    }
    const auto chosen = rank_of(policy.method_ranking, b.auth_method);
    const auto minimum = rank_of(policy.method_ranking, policy.min_auth_method);
    if (chosen < 0 || minimum < 0 || chosen < minimum) {
        return downgrade("auth_method abaixo do mínimo da política");
    }
    const Bytes32 transcript =
        session_transcript_digest(b, expected.offer_sdp, expected.answer_sdp);
    if (!detail::equal_ct(transcript, b.transcript)) {
        return fail(ContextErrorKind::TranscriptMismatch);
    }
    const Bytes16& peer_nonce = peer_role == Role::Operator ? b.nonce_operator : b.nonce_agent;
    ZEL_CHECK_AS(
        guard.check_and_record(b.session_id, peer_nonce, detail::saturating_add(b.exp, 60), now),
        same);
    return verified;
}

}  // namespace zel::identity
