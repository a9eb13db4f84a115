#pragma once
// The operator's (initiator's) side, for a program that acts as the
// technician: the first message from the typed code, then the check of the
// agent's reply and the closing tag.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "zel/crypto/secure_bytes.hpp"
#include "zel/pake/binding.hpp"
#include "zel/pake/cpace.hpp"
#include "zel/pake/error.hpp"
#include "zel/pake/random.hpp"
#include "zel/pake/wire.hpp"

namespace zel::pake {

struct OperatorFinish {
    PakeWire message;  // seq 2: the operator's tag
    Bytes16 sid{};
    crypto::SecureArray<32> confirm_key;
};

class OperatorAwaitAgent {
  public:
    struct Started;

    // InvalidBinding, CodeFormat or RandomUnavailable.
    [[nodiscard]] static std::expected<Started, PakeError> start(const PakeBinding& binding,
                                                   std::string_view typed_code,
                                                   const Bytes16& nonce_operator);
    [[nodiscard]] static std::expected<Started, PakeError> start(const PakeBinding& binding,
                                                   std::string_view typed_code,
                                                   const Bytes16& nonce_operator,
                                                   RandomSource& random);

    OperatorAwaitAgent(const OperatorAwaitAgent&) = delete;
    OperatorAwaitAgent& operator=(const OperatorAwaitAgent&) = delete;
    OperatorAwaitAgent(OperatorAwaitAgent&&) = default;
    OperatorAwaitAgent& operator=(OperatorAwaitAgent&&) = default;

    // The agent's seq 1 reply: its share and its tag. Any fault: Failed.
    [[nodiscard]] std::expected<OperatorFinish, PakeError> on_agent_message(const PakeWire& message) &&;

    const Bytes16& sid() const { return sid_; }
    const Bytes16& nonce_operator() const { return nonce_operator_; }

  private:
    OperatorAwaitAgent(PakeBinding binding, Share share, const Bytes16& nonce);

    PakeBinding binding_;
    ShareMessage message_{};
    ShareState state_;
    Bytes16 sid_{};
    Bytes16 nonce_operator_{};
};

struct OperatorAwaitAgent::Started {
    OperatorAwaitAgent state;
    PakeWire message;  // seq 0
};

// "OperatorAwaitAgent": no field is shown.
std::string debug_text(const OperatorAwaitAgent& state);
std::ostream& operator<<(std::ostream& out, const OperatorAwaitAgent& value);
// "OperatorFinish": the confirm key is never shown.
std::ostream& operator<<(std::ostream& out, const OperatorFinish& value);

}  // namespace zel::pake
