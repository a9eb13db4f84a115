#pragma once
// A scripted TURN-credential port whose fetches the test finishes, and a
// capture of the log lines (warnings and above) a test provokes.

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "log_lines.hpp"
#include "zel/agent_core/turn.hpp"
#include "zel/base/log.hpp"

namespace zel::agent_core::testing {

// One fetch as the test sees it; it outlives the session's handle.
struct ScriptFetchState {
    explicit ScriptFetchState(asio::any_io_executor ex) : done(ex, 1) {}
    // Set once finished: the result, or nothing for a task that failed.
    std::optional<std::optional<TurnFetchResult>> outcome;
    bool dropped = false;          // the session let go of the handle
    bool dropped_running = false;  // ... before the fetch had finished
    asio::experimental::channel<void(boost::system::error_code)> done;

    void finish(std::optional<TurnFetchResult> result) {
        outcome = std::move(result);
        (void)done.try_send(boost::system::error_code{});
    }
};

class ScriptFetch final : public TurnFetch {
  public:
    explicit ScriptFetch(std::shared_ptr<ScriptFetchState> state) : state_(std::move(state)) {}
    ~ScriptFetch() override {
        state_->dropped = true;
        state_->dropped_running = !state_->outcome.has_value();
    }
    bool finished() const override { return state_->outcome.has_value(); }
    std::optional<TurnFetchResult> take() override {
        if (!state_->outcome)
            return std::nullopt;
        return std::exchange(*state_->outcome, std::nullopt);
    }
    asio::awaitable<void> wait() override {
        if (finished())
            co_return;
        boost::system::error_code ec;
        co_await state_->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }

  private:
    std::shared_ptr<ScriptFetchState> state_;
};

class ScriptTurnPort final : public TurnCredentialsPort {
  public:
    explicit ScriptTurnPort(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    std::unique_ptr<TurnFetch> start_fetch(asio::any_io_executor, std::array<std::uint8_t, 16> id,
                                           ByteVec authorization) override {
        session_ids.push_back(id);
        authorizations.push_back(std::move(authorization));
        fetches.push_back(std::make_shared<ScriptFetchState>(ex_));
        return std::make_unique<ScriptFetch>(fetches.back());
    }
    std::vector<std::array<std::uint8_t, 16>> session_ids;
    std::vector<ByteVec> authorizations;
    std::vector<std::shared_ptr<ScriptFetchState>> fetches;

  private:
    asio::any_io_executor ex_;
};

inline GrantedServer granted(std::vector<std::string> urls, std::optional<std::string> user = "u",
                             std::optional<std::string> credential = "c") {
    GrantedServer g;
    g.urls = std::move(urls);
    g.username = std::move(user);
    if (credential)
        g.credential = proto::SecretText(*credential);
    return g;
}

// Collects every log line for the test's lifetime.
using zel::test::LogLines;

}  // namespace zel::agent_core::testing
