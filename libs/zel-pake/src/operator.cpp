#include "zel/pake/operator.hpp"

#include <algorithm>
#include <ostream>

#include "zel/crypto/bytes.hpp"
#include "zel/pake/code.hpp"
#include "zel/base/try.hpp"

namespace zel::pake {

OperatorAwaitAgent::OperatorAwaitAgent(PakeBinding binding, Share share, const Bytes16& nonce)
    : binding_(std::move(binding)),
      message_(share.message),
      state_(std::move(share.state)),
      sid_(state_.sid),
      nonce_operator_(nonce) {}

std::expected<OperatorAwaitAgent::Started, PakeError> OperatorAwaitAgent::start(
    const PakeBinding& binding, std::string_view typed_code, const Bytes16& nonce_operator) {
    return start(binding, typed_code, nonce_operator, system_random());
}

std::expected<OperatorAwaitAgent::Started, PakeError> OperatorAwaitAgent::start(
    const PakeBinding& binding, std::string_view typed_code, const Bytes16& nonce_operator,
    RandomSource& random) {
    ZEL_TRY_VOID(binding.check());
    auto digits = parse_access_code(typed_code);
    if (!digits)
        return std::unexpected(digits.error());

    const Bytes16 sid = derive_pake_sid(binding, nonce_operator);
    auto share =
        binding_and_share(binding, sid, crypto::as_bytes(*digits), kSenderOperator, random);
    crypto::secure_zero({reinterpret_cast<std::uint8_t*>(digits->data()), digits->size()});
    if (!share)
        return std::unexpected(share.error());

    auto wire = make_pake_wire(binding.session_id, PakeRole::Operator, 0, nonce_operator,
                               {share->message.begin(), share->message.end()});
    if (!wire)
        return std::unexpected(PakeError::Failed);
    return Started{OperatorAwaitAgent(binding, std::move(*share), nonce_operator),
                   std::move(*wire)};
}

std::expected<OperatorFinish, PakeError> OperatorAwaitAgent::on_agent_message(
    const PakeWire& message) && {
    const auto& payload = message.payload;
    if (message.session_id != binding_.session_id || message.role != PakeRole::Agent ||
        message.seq != 1 || message.nonce_operator ||
        payload.size() != kShareMessageSize + kTagSize || payload[0] != kShareMessageKind) {
        return std::unexpected(PakeError::Failed);
    }
    ShareMessage agent_message;
    std::copy_n(payload.begin(), kShareMessageSize, agent_message.begin());
    if (!ct_check_sid_role(agent_message, sid_, kSenderAgent)) {
        return std::unexpected(PakeError::Failed);
    }
    auto isk = cpace_isk(state_, std::span<const std::uint8_t, 32>(agent_message.data() + 18, 32),
                         message_, agent_message);
    crypto::secure_zero(state_.scalar.span());
    if (!isk)
        return std::unexpected(PakeError::Failed);

    const std::span<const std::uint8_t> agent_tag(payload.data() + kShareMessageSize, kTagSize);
    if (!cpace_verify_tag(*isk, agent_message, agent_tag)) {
        return std::unexpected(PakeError::Failed);
    }
    const Tag own_tag = cpace_make_tag(*isk, message_);
    auto wire = make_pake_wire(binding_.session_id, PakeRole::Operator, 2, std::nullopt,
                               {own_tag.begin(), own_tag.end()});
    if (!wire)
        return std::unexpected(PakeError::Failed);

    OperatorFinish finish{std::move(*wire), sid_, derive_confirm_key(*isk, sid_)};
    crypto::secure_zero(isk->span());
    return finish;
}

std::string debug_text(const OperatorAwaitAgent&) {
    return "OperatorAwaitAgent";
}

std::ostream& operator<<(std::ostream& out, const OperatorAwaitAgent& value) {
    return out << debug_text(value);
}

std::ostream& operator<<(std::ostream& out, const OperatorFinish&) {
    return out << "OperatorFinish";
}

}  // namespace zel::pake
