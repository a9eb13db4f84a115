#pragma once
// The start both authorization steps share: claiming the pending challenge,
// and verifying against the installed key list with one refresh of the list
// when the signer's kid is unknown to it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "session_state.hpp"
#include "zel/agent_core/trust.hpp"
#include "zel/identity/cose_sign1.hpp"

namespace zel::agent_core::detail {

inline EndDecision reject_authorization(const Session& s, std::string_view why) {
    journal_authorization_rejected(s, why);
    return EndDecision::send(proto::SessionEndReason::AuthorizationInvalid);
}

// The challenge an authorization answers; without one the authorization is
// ignored, and one older than the window ends the session.
inline std::expected<PendingChallenge, EndDecision> claim_challenge(Session& s) {
    auto challenge = std::move(s.pending_challenge);
    s.pending_challenge.reset();
    if (!challenge) {
        s.journal(journal::AuthorizationIgnored{s.session_id_text,
                                                "sem authorization_challenge pendente"});
        return std::unexpected(EndDecision::keep());
    }
    const auto now = s.clock().now();
    if (now >= challenge->issued_at && now - challenge->issued_at > kChallengeWindow)
        return std::unexpected(reject_authorization(s, "fora da janela de 120 s do desafio"));
    return *challenge;
}

// `verify(list)` checks `bytes` against one key list. A kid the installed
// list does not name at all makes one refresh of the list and a second try;
// a kid it names but cannot use (retired, expired) does not.
template <typename Verify>
auto verify_with_key_refresh(Session& s, std::span<const std::uint8_t> bytes, Verify verify)
    -> boost::asio::awaitable<decltype(verify(std::declval<const identity::AuthzKeyList&>()))> {
    using Result = decltype(verify(std::declval<const identity::AuthzKeyList&>()));
    const auto& clock = s.clock();
    auto& trust = s.trust();
    const auto attempt = [&]() -> Result {
        const auto* list = trust.valid_key_list(clock);
        if (!list)
            return std::unexpected(identity::AuthzError::of(identity::AuthzErrorKind::UnknownKid));
        return verify(*list);
    };
    Result verified = attempt();
    if (!verified && verified.error().kind == identity::AuthzErrorKind::UnknownKid) {
        const auto* list = trust.valid_key_list(clock);
        const auto kid = identity::cose_sign1_kid(bytes);
        const bool known_but_unusable = list && kid && !list->lacks_kid(*kid);
        if (!known_but_unusable) {
            const bool refreshed =
                co_await trust.refresh_key_list(clock, *s.context->journal, false);
            if (refreshed)
                verified = attempt();
        }
    }
    co_return verified;
}

}  // namespace zel::agent_core::detail
