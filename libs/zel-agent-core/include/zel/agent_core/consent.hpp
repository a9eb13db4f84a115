#pragma once
// The consent step's policy rules and the running consent question.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zel/agent_core/ports.hpp"
#include "zel/base/blocking_call.hpp"
#include "zel/proto/config.hpp"

namespace zel::agent_core {

// Byte order over the shorter length, the shorter name first on a tie.
bool permission_less(const std::string& a, const std::string& b);

std::vector<std::string> filter_allowed_permissions(const proto::LocalPolicy& policy,
                                                    const std::vector<std::string>& requested);
// consent_timeout_secs clamped to 5 ..= 600.
std::chrono::seconds consent_timeout(const proto::LocalPolicy& policy);
std::uint64_t max_renew_secs(const proto::LocalPolicy& policy, bool unattended);
// Keeps, in order, the names of `granted` found in `allowed`.
void retain_granted(std::vector<std::string>& granted, const std::vector<std::string>& allowed);
void dedup_adjacent(std::vector<std::string>& names);
std::vector<std::string> valid_permission_names(const std::vector<std::string>& names);

struct ConsentAccepted {
    std::vector<std::string> permissions;
};
struct ConsentRejected {};
struct ConsentTimedOut {};
using ConsentOutcome = std::variant<ConsentAccepted, ConsentRejected, ConsentTimedOut>;

// One question to the user. The blocking ask runs on a thread that the
// question owns; its answer wakes the session on the session's executor.
// Dropping the question asks the port to stop and joins the thread, so a
// late answer never reaches a finished session.
class ConsentQuestion {
  public:
    ConsentQuestion(std::shared_ptr<ConsentPort> port, ConsentRequest request,
                    std::chrono::seconds timeout);
    ~ConsentQuestion();
    ConsentQuestion(const ConsentQuestion&) = delete;
    ConsentQuestion& operator=(const ConsentQuestion&) = delete;

    // Starts the ask on first use; `wake` is called on `executor` when the
    // answer arrives. The time limit counts from this first poll.
    void poll_start(asio::any_io_executor executor, Instant now, std::function<void()> wake);
    // The outcome once there is one: the answer, or TimedOut at the limit.
    [[nodiscard]] std::optional<ConsentOutcome> outcome(Instant now);
    // When the time limit passes; none before the first poll.
    std::optional<Instant> deadline() const { return deadline_; }

  private:
    using Ask = base::BlockingCall<std::optional<std::vector<std::string>>>;
    std::unique_ptr<Ask> ask_;
    std::optional<ConsentOutcome> answer_;
    std::shared_ptr<ConsentPort> port_;
    ConsentRequest request_;
    std::chrono::seconds timeout_;
    std::optional<Instant> deadline_;
};

}  // namespace zel::agent_core
