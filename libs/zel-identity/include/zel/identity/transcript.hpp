#pragma once
// The session transcript and the complete check of a peer's signed context
// against what this side expects, its policy and a replay guard.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zel/identity/context.hpp"
#include "zel/identity/signed_types.hpp"

namespace zel::identity {

// SHA-256 of ["kesto/transcript/v1", authz_ref, offered_methods, auth_method,
// proto_ver, nonce_operator, nonce_agent, (pake_confirm of a Parvel body),
// offer, answer]. The body's own transcript field does not enter it.
Bytes32 session_transcript_digest(const SessionContextBody& body, std::string_view offer_sdp,
                                  std::string_view answer_sdp);

struct ContextPolicy {
    std::vector<std::string> offered_methods;
    std::vector<std::string> method_ranking;  // weakest first
    std::string min_auth_method;
    std::uint64_t min_fmt_ver = 1;
    std::uint64_t min_proto_ver = 1;
};

struct ExpectedHostPeer {
    Bytes16 tenant_id{};
    Bytes16 device_id{};
    Bytes16 operator_id{};
};

struct ExpectedParvelPeer {
    OperatorDisplay operator_display;
    Bytes16 responsible_tenant_id{};
    Bytes16 operator_id{};
    Bytes32 pake_confirm{};
};

struct ExpectedPeer {
    std::variant<ExpectedHostPeer, ExpectedParvelPeer> identity;
    std::string offer_sdp;
    std::string answer_sdp;
    Bytes16 own_nonce{};
    Bytes16 session_id{};
};

class ContextReplayGuard {
  public:
    virtual ~ContextReplayGuard() = default;
    // Replayed when the pair was recorded and has not expired by `now`.
    [[nodiscard]] virtual std::expected<void, ContextError> check_and_record(
        const Bytes16& session_id, const Bytes16& peer_nonce, std::uint64_t expires_at,
        std::uint64_t now) = 0;
};

// The session's guard: entries live until their expiry has passed (an entry
// that expires exactly now stays).
class MemoryContextReplayGuard final : public ContextReplayGuard {
  public:
    [[nodiscard]] std::expected<void, ContextError> check_and_record(const Bytes16& session_id,
                                                                     const Bytes16& peer_nonce,
                                                                     std::uint64_t expires_at,
                                                                     std::uint64_t now) override;
    std::size_t size() const { return entries_.size(); }

  private:
    std::map<std::pair<Bytes16, Bytes16>, std::uint64_t> entries_;
};

// Nothing is recorded in the guard unless every other check passed.
[[nodiscard]] std::expected<VerifiedSessionContext, ContextError> check_session_transcript(
    const CoseSign1& cose, Role peer_role, const VerifyingKey& peer_key, std::uint64_t now,
    const ContextPolicy& policy, const ExpectedPeer& expected, ContextReplayGuard& guard);

}  // namespace zel::identity
