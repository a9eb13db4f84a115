#pragma once
// The signalling service of the tests' own: a loopback WSS endpoint that
// takes the agent's connection (device token checked, hello answered) and
// hands the operator's side to the test: what the agent sent, and what to
// send it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "test_ca.hpp"
#include "zel/proto/f5.hpp"

namespace zel::testsupport {

class TestSignalingRelay {
  public:
    // `token_ok` judges the bearer token of each connection.
    TestSignalingRelay(const TestPki& pki, std::function<bool(std::string_view token)> token_ok);
    ~TestSignalingRelay();
    TestSignalingRelay(const TestSignalingRelay&) = delete;
    TestSignalingRelay& operator=(const TestSignalingRelay&) = delete;

    std::string url() const;  // "wss://127.0.0.1:<port>/v1/agent/signal"
    // Agents that said hello so far.
    std::size_t connections() const;
    bool wait_connections(std::size_t n, std::chrono::milliseconds limit) const;

    // To the current agent connection; false without one.
    bool send(const proto::Message& message);
    bool send_text(std::string text);  // as it stands, hostile frames included
    // The next message the agent sent, within `limit`.
    std::optional<proto::Message> next(std::chrono::milliseconds limit);
    // The next one that `pick` accepts; the others are dropped.
    std::optional<proto::Message> next_where(const std::function<bool(const proto::Message&)>& pick,
                                             std::chrono::milliseconds limit);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zel::testsupport
