#pragma once
// The pair command: a new device key, the code and fingerprint on the
// console, registration, the status poll, the local confirmation and the
// device record.

#include <chrono>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command_line.hpp"
#include "zel/agent_net/f4.hpp"
#include "zel/identity/device/pairing_code.hpp"
#include "zel/proto/config.hpp"

namespace kesto::host {

// Monotonic time and timer waits of the status poll; tests drive a
// virtual one.
class PollClock {
  public:
    virtual ~PollClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) = 0;
};

std::unique_ptr<PollClock> steady_poll_clock();

struct PairPorts {
    std::ostream* out = nullptr;  // standard output
    // One console answer to a prompt, already trimmed and lower-cased; it
    // blocks, so it runs on a thread of its own.
    std::function<std::string(std::string_view prompt)> prompt_line;
    PollClock* clock = nullptr;
    zel::identity::RandomFill random = zel::identity::system_random();
    std::function<std::expected<zel::agent_net::F4Client, zel::agent_net::NetError>(
        const zel::proto::Config&)>
        build_client;  // empty: the device API client of the configuration
    // Ctrl+C, SIGTERM and SIGHUP put the previous key back before the
    // process ends (the console's run; tests keep their own signals).
    bool cleanup_on_interrupt = false;
};

// The process's ports: standard output, the console prompt, the steady clock.
PairPorts console_pair_ports(PollClock& clock);

[[nodiscard]] std::expected<zel::agent_net::F4Client, zel::agent_net::NetError> build_f4_client(
    const zel::proto::Config& config);

// "s" or "sim" (already trimmed and lower-cased) accepts.
bool is_pairing_yes(std::string_view answer);

[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> run_pair(const CommandLine& cl,
                                                                  PairPorts ports);

}  // namespace kesto::host
