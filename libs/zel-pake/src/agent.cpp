#include "zel/pake/agent.hpp"

#include <algorithm>
#include <ostream>

#include "zel/crypto/digest.hpp"
#include "zel/base/try.hpp"

namespace zel::pake {
namespace {

constexpr std::size_t kAgentReplySize = kShareMessageSize + kTagSize;

bool same_session(const PakeWire& message, const PakeBinding& binding) {
    return message.session_id == binding.session_id;
}

}  // namespace

std::expected<AgentRun, PakeError> AgentRun::create(PakeBinding binding) {
    ZEL_TRY_VOID(binding.check());
    return AgentRun(std::move(binding));
}

std::expected<PakeStep, PakeError> AgentRun::on_operator_message(AgentCode& code,
                                                                 const PakeWire& message) {
    return on_operator_message(code, message, system_random());
}

std::expected<PakeStep, PakeError> AgentRun::on_operator_message(AgentCode& code,
                                                                 const PakeWire& message,
                                                                 RandomSource& random) {
    switch (state_) {
        case AgentRunState::AwaitingShare:
            return on_share(code, message, random);
        case AgentRunState::AwaitingTag:
            return on_tag(code, message);
        case AgentRunState::Finished:
            break;
    }
    return std::unexpected(PakeError::Failed);
}

std::expected<PakeStep, PakeError> AgentRun::on_share(AgentCode& code, const PakeWire& message,
                                                      RandomSource& random) {
    // A first message is accepted once, whatever happens below.
    state_ = AgentRunState::Finished;

    if (!message.nonce_operator || !same_session(message, binding_) ||
        message.role != PakeRole::Operator || message.seq != 0) {
        return std::unexpected(PakeError::Failed);
    }
    const Bytes16 nonce = *message.nonce_operator;
    const Bytes16 sid = derive_pake_sid(binding_, nonce);
    if (!code.remember_sid(sid))
        return std::unexpected(PakeError::Failed);

    const auto& payload = message.payload;
    if (payload.size() != kShareMessageSize || payload[0] != kShareMessageKind) {
        return std::unexpected(PakeError::Failed);
    }
    ShareMessage operator_message;
    std::copy(payload.begin(), payload.end(), operator_message.begin());
    if (!ct_check_sid_role(operator_message, sid, kSenderOperator)) {
        return std::unexpected(PakeError::Failed);
    }

    ZEL_TRY_VOID(code.begin_attempt());
    // From here on the attempt counts.

    auto share = binding_and_share(binding_, sid, code.prs(), kSenderAgent, random);
    if (!share) {
        code.end_attempt(false);
        return std::unexpected(PakeError::RandomUnavailable);
    }
    auto isk =
        cpace_isk(share->state, std::span<const std::uint8_t, 32>(operator_message.data() + 18, 32),
                  operator_message, share->message);
    if (!isk) {
        code.end_attempt(false);
        return std::unexpected(PakeError::Failed);
    }

    const Tag tag = cpace_make_tag(*isk, share->message);
    std::vector<std::uint8_t> reply;
    reply.reserve(kAgentReplySize);
    reply.insert(reply.end(), share->message.begin(), share->message.end());
    reply.insert(reply.end(), tag.begin(), tag.end());

    auto wire =
        make_pake_wire(binding_.session_id, PakeRole::Agent, 1, std::nullopt, std::move(reply));
    if (!wire) {
        code.end_attempt(false);
        return std::unexpected(PakeError::Failed);
    }

    sid_ = sid;
    nonce_operator_ = nonce;
    pending_.emplace();
    pending_->agent_message = share->message;
    pending_->operator_message = operator_message;
    pending_->isk = std::move(*isk);
    state_ = AgentRunState::AwaitingTag;
    return PakeReply{std::move(*wire)};
}

std::expected<PakeStep, PakeError> AgentRun::on_tag(AgentCode& code, const PakeWire& message) {
    state_ = AgentRunState::Finished;
    // Taken out so that every way out of here drops (and wipes) it.
    PakePending pending = std::move(*pending_);
    pending_.reset();

    if (!same_session(message, binding_) || message.role != PakeRole::Operator ||
        message.seq != 2 || message.nonce_operator || message.payload.size() != kTagSize) {
        code.end_attempt(false);
        return std::unexpected(PakeError::Failed);
    }
    if (!cpace_verify_tag(pending.isk, pending.operator_message, message.payload)) {
        code.end_attempt(false);
        return std::unexpected(PakeError::Failed);
    }

    crypto::SecureArray<32> confirm_key = derive_confirm_key(pending.isk, sid_);
    code.end_attempt(true);
    crypto::secure_zero(pending.isk.span());

    PakeOutcome outcome;
    outcome.public_id = binding_.public_id;
    outcome.origin = binding_.origin;
    outcome.session_id = binding_.session_id;
    outcome.binding_nonce = binding_.binding_nonce;
    outcome.nonce_operator = nonce_operator_;
    outcome.agent_key = binding_.agent_key;
    outcome.sid = sid_;
    outcome.confirm_key = std::move(confirm_key);
    return PakeDone{std::move(outcome)};
}

void AgentRun::abort(AgentCode& code) {
    if (state_ == AgentRunState::AwaitingTag) {
        code.end_attempt(false);
        pending_.reset();
    }
    state_ = AgentRunState::Finished;
}

std::string debug_text(const AgentRun&) {
    return "AgentRun";
}

Bytes32 object_digest(std::span<const std::uint8_t> bytes) {
    return crypto::sha256(bytes);
}

std::expected<PakeResultOut, PakeError> build_pake_result(const PakeOutcome& outcome,
                                                          const PakeResultSigner& signer) {
    if (!ct_eq_32(signer.public_key(), outcome.agent_key)) {
        return std::unexpected(PakeError::InvalidBinding);
    }
    const auto canonical = signer.canonical_https_origin(outcome.origin);
    if (!canonical || *canonical != outcome.origin) {
        return std::unexpected(PakeError::InvalidBinding);
    }

    PvPakeResult result;
    result.session_id = outcome.session_id;
    result.public_id = outcome.public_id;
    result.nonce_agent = outcome.binding_nonce;
    std::copy_n(outcome.confirm_key.data(), 32, result.pake_confirm.begin());
    auto signed_bytes = signer.sign_pv_pake_result(result, outcome.origin);
    crypto::secure_zero(result.pake_confirm);
    if (!signed_bytes)
        return std::unexpected(PakeError::InvalidBinding);

    const std::size_t chars = base64url_length(signed_bytes->size());
    if (chars < kMinResultChars || chars > kMaxResultChars) {
        return std::unexpected(PakeError::InvalidBinding);
    }
    PakeResultOut out;
    out.reference = object_digest(*signed_bytes);
    out.cose_sign1 = std::move(*signed_bytes);
    out.session_id = outcome.session_id;
    return out;
}

std::ostream& operator<<(std::ostream& out, const AgentRun& value) {
    return out << debug_text(value);
}

std::ostream& operator<<(std::ostream& out, const PakeOutcome&) {
    return out << "PakeOutcome";
}

std::ostream& operator<<(std::ostream& out, const PakePending&) {
    return out << "PakePending";
}

}  // namespace zel::pake
