#include "zel/agent_ports/turn_credentials_port.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "zel/agent_ports/core_ports.hpp"

namespace zel::agent_ports {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What the task and the session's handle share.
struct FetchState {
    explicit FetchState(asio::any_io_executor ex) : done(ex, 1) {}
    std::mutex mutex;
    bool finished = false;
    // Set when the task ended with a result; empty when it failed itself.
    std::optional<agent_core::TurnFetchResult> result;
    asio::cancellation_signal cancel;  // emitted on the task's executor only
    // One token once the task has ended, for a waiting session.
    asio::experimental::concurrent_channel<void(error_code)> done;
};

class F7Fetch final : public agent_core::TurnFetch {
  public:
    F7Fetch(std::shared_ptr<FetchState> state, asio::any_io_executor executor)
        : state_(std::move(state)), executor_(std::move(executor)) {}
    ~F7Fetch() override {
        // The signal is the task's: emitted on its executor, at once when
        // the session already runs there.
        // An ended task's signal is left alone: its slot still holds the
        // handlers of operations that are gone.
        asio::dispatch(executor_, [state = state_] {
            {
                std::lock_guard lock(state->mutex);
                if (state->finished)
                    return;
            }
            state->cancel.emit(asio::cancellation_type::terminal);
        });
    }
    bool finished() const override {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }
    std::optional<agent_core::TurnFetchResult> take() override {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->result, std::nullopt);
    }
    asio::awaitable<void> wait() override {
        if (finished())
            co_return;
        error_code ec;
        co_await state_->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        // Put the token back: a later wait sees the end too.
        if (!ec)
            (void)state_->done.try_send(error_code{});
    }

  private:
    std::shared_ptr<FetchState> state_;
    asio::any_io_executor executor_;
};

}  // namespace

agent_core::TurnGrant to_core_grant(agent_net::TurnGrant grant) {
    agent_core::TurnGrant out;
    out.expires_at = grant.expires_at;
    out.servers.reserve(grant.servers.size());
    for (auto& s : grant.servers)
        out.servers.push_back(agent_core::GrantedServer{std::move(s.urls), std::move(s.username),
                                                        std::move(s.credential)});
    return out;
}

std::unique_ptr<agent_core::TurnFetch> F7TurnCredentials::start_fetch(
    asio::any_io_executor executor, std::array<std::uint8_t, 16> session_id,
    agent_core::ByteVec authorization) {
    auto state = std::make_shared<FetchState>(executor);
    asio::co_spawn(
        executor, agent_net::fetch_turn_credentials(client_, session_id, std::move(authorization)),
        asio::bind_cancellation_slot(
            state->cancel.slot(),
            [state](std::exception_ptr failed, agent_net::TurnFetchResult result) {
                {
                    std::lock_guard lock(state->mutex);
                    state->finished = true;
                    // A cancelled or crashed task yields nothing.
                    if (!failed) {
                        if (result)
                            state->result = to_core_grant(std::move(*result));
                        else
                            state->result = std::unexpected(to_port_error(result.error()));
                    }
                }
                (void)state->done.try_send(error_code{});
            }));
    return std::make_unique<F7Fetch>(std::move(state), std::move(executor));
}

}  // namespace zel::agent_ports
