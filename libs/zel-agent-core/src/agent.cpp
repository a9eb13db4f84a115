#include "zel/agent_core/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session_state.hpp"
#include "zel/agent_core/trust.hpp"
#include "zel/base/log.hpp"

namespace zel::agent_core {

namespace {
constexpr std::string_view kTarget = "zel_agent_core::agent";

bool offer_matches(const std::optional<ParvelOffer>& offer, const proto::SessionRequest& request) {
    return offer && request.public_id && offer->public_id == request.public_id->view();
}
}  // namespace

std::string_view to_text(AgentError) {
    return "sinalização encerrada";
}

namespace {

asio::awaitable<std::expected<void, AgentError>> agent_loop(
    std::shared_ptr<const AgentContext> context, std::shared_ptr<SignalingPort> port,
    CoreStrand strand) {
    assert_on_strand(strand);
    auto inbox = SignalInbox::start(std::move(port), strand);
    auto& journal = *context->journal;
    for (;;) {
        co_await context->trust->ensure_key_list(*context->clock, journal);
        for (;;) {
            auto event = co_await inbox->recv();
            if (!event || std::holds_alternative<F5Stopped>(*event))
                co_return std::unexpected(AgentError::SignalingClosed);
            const auto* message = std::get_if<proto::Message>(&*event);
            const auto* request = message ? message->get_if<proto::SessionRequest>() : nullptr;
            if (!request)
                continue;  // outside a session nothing else has an effect

            std::optional<ParvelOffer> snapshot;
            if (request->scope == proto::Scope::Parvel) {
                if (!offer_matches(context->parvel_offer, *request)) {
                    journal.record(journal::UnsupportedScope{request->session_id.text()});
                    proto::Message refusal = proto::SessionEnd{
                        request->session_id, proto::SessionEndReason::EndedByAgent};
                    (void)co_await inbox->send(std::move(refusal));
                    continue;
                }
                snapshot = context->parvel_offer;
            }
            log::info(kTarget, "pedido de sessão", {{"sessao", request->session_id.text()}});
            Session session(context, request->session_id, std::move(snapshot), strand);
            (void)co_await session_run(session, *inbox);
            break;  // ensure the key list again before the next request
        }
    }
}

asio::awaitable<std::expected<void, AgentError>> guarded_loop(
    std::shared_ptr<const AgentContext> context, std::shared_ptr<SignalingPort> port,
    CoreStrand strand) {
    // A caller that abandons the loop cancels it; that end is no fault.
    const auto cancel = co_await asio::this_coro::cancellation_state;
    try {
        co_return co_await agent_loop(std::move(context), std::move(port), std::move(strand));
    } catch (const std::exception& e) {
        if (cancel.cancelled() == asio::cancellation_type::none)
            log::error(kTarget, "núcleo do agente interrompido", {{"erro", e.what()}});
    } catch (...) {
        if (cancel.cancelled() == asio::cancellation_type::none)
            log::error(kTarget, "núcleo do agente interrompido");
    }
    co_return std::unexpected(AgentError::SignalingClosed);
}

}  // namespace

asio::awaitable<std::expected<void, AgentError>> agent_run(
    std::shared_ptr<const AgentContext> context, std::shared_ptr<SignalingPort> port) {
    // The loop makes its own strand of whatever executor runs it, so a pool
    // of threads behind the caller never splits the core's order.
    CoreStrand strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, guarded_loop(std::move(context), std::move(port), strand), asio::use_awaitable);
}

}  // namespace zel::agent_core
