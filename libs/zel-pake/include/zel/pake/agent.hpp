#pragma once
// The agent's (responder's) side of the exchange: answers the operator's two
// messages, and signs the result once the operator has proved the code.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zel/crypto/secure_bytes.hpp"
#include "zel/pake/binding.hpp"
#include "zel/pake/code.hpp"
#include "zel/pake/cpace.hpp"
#include "zel/pake/error.hpp"
#include "zel/pake/random.hpp"
#include "zel/pake/wire.hpp"

namespace zel::pake {

enum class AgentRunState { AwaitingShare = 0, AwaitingTag = 1, Finished = 2 };

struct PakePending {
    ShareMessage agent_message{};
    ShareMessage operator_message{};
    crypto::SecureArray<64> isk;
};

struct PakeOutcome {
    std::string public_id;
    std::string origin;
    Bytes16 session_id{};
    Bytes16 binding_nonce{};
    Bytes16 nonce_operator{};
    Bytes32 agent_key{};
    Bytes16 sid{};
    crypto::SecureArray<32> confirm_key;
};

struct PakeReply {
    PakeWire message;
};
struct PakeDone {
    PakeOutcome outcome;
};
using PakeStep = std::variant<PakeReply, PakeDone>;

class AgentRun {
  public:
    // InvalidBinding when the binding fails its check.
    [[nodiscard]] static std::expected<AgentRun, PakeError> create(PakeBinding binding);

    // One run, one set of secrets: never copied.
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;
    AgentRun(AgentRun&&) = default;
    AgentRun& operator=(AgentRun&&) = default;

    [[nodiscard]] std::expected<PakeStep, PakeError> on_operator_message(AgentCode& code,
                                                           const PakeWire& message);
    [[nodiscard]] std::expected<PakeStep, PakeError> on_operator_message(AgentCode& code, const PakeWire& message,
                                                           RandomSource& random);
    void abort(AgentCode& code);

    AgentRunState state() const { return state_; }

  private:
    explicit AgentRun(PakeBinding binding) : binding_(std::move(binding)) {}

    [[nodiscard]] std::expected<PakeStep, PakeError> on_share(AgentCode& code, const PakeWire& message,
                                                RandomSource& random);
    [[nodiscard]] std::expected<PakeStep, PakeError> on_tag(AgentCode& code, const PakeWire& message);

    PakeBinding binding_;
    AgentRunState state_ = AgentRunState::AwaitingShare;
    Bytes16 sid_{};
    Bytes16 nonce_operator_{};
    std::optional<PakePending> pending_;
};

// "AgentRun": no field is shown.
std::string debug_text(const AgentRun& run);
std::ostream& operator<<(std::ostream& out, const AgentRun& value);

// Bare names: the confirm key and ISK are never shown, nor anything beside.
std::ostream& operator<<(std::ostream& out, const PakeOutcome& value);
std::ostream& operator<<(std::ostream& out, const PakePending& value);

// The fields of the signed exchange result.
struct PvPakeResult {
    Bytes16 session_id{};
    std::string public_id;
    Bytes16 nonce_agent{};
    Bytes32 pake_confirm{};
};

// What signing the result needs from outside this library: the agent's key
// and the signed-objects format. `public_key` is the first part of the
// agent's signing key.
class PakeResultSigner {
  public:
    virtual ~PakeResultSigner() = default;
    virtual Bytes32 public_key() const = 0;
    // The canonical form of an https origin, or nothing when it is not one.
    [[nodiscard]] virtual std::optional<std::string> canonical_https_origin(
        std::string_view origin) const = 0;
    // COSE_Sign1 bytes of kind "kesto/pv-pake-result/v1", signer "agent".
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> sign_pv_pake_result(
        const PvPakeResult& result, std::string_view origin) const = 0;
};

inline constexpr std::size_t kMinResultChars = 2;
inline constexpr std::size_t kMaxResultChars = 8192;

struct PakeResultOut {
    std::vector<std::uint8_t> cose_sign1;
    Bytes16 session_id{};
    Bytes32 reference{};  // SHA-256 of the signed bytes
};

[[nodiscard]] std::expected<PakeResultOut, PakeError> build_pake_result(const PakeOutcome& outcome,
                                                          const PakeResultSigner& signer);

// SHA-256 of a signed object: the reference the control plane names.
Bytes32 object_digest(std::span<const std::uint8_t> bytes);

}  // namespace zel::pake
