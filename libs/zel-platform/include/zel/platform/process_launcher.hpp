#pragma once
// Starting a program as a session's user, in place of CreateProcessAsUser:
// the user's identity and a fresh environment of the user's own, standard
// input fed with given bytes and then closed, and a handle on the process
// that can neither outlive nor mistake it.
//
// Linux form: fork and exec. The child joins the session's cgroup when the
// session names one, takes the user's groups, gid and uid (skipped when
// that user is already the caller's), HOME, the session's
// DISPLAY and XAUTHORITY, and the locale of the user's session; standard
// input is a socket that carries the bytes and then its end; standard
// output and standard error are /dev/null; every other descriptor is closed
// on exec. The process is held
// by a pidfd, so a kill or a reap never reaches a reused pid.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zel/platform/io_error.hpp"
#include "zel/platform/session_info.hpp"

namespace zel::platform {

inline constexpr std::string_view kStdinIncomplete = "bootstrap incompleto";

// A started process. Releasing it terminates the process and reaps it.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    virtual std::uint32_t pid() const = 0;
    // Kills the process; a failure (it has already ended) is ignored.
    virtual void terminate() = 0;
    // Asks the process to end (SIGTERM), waits up to `grace` for it to do
    // so, then kills it. Whether it ended by itself within the grace.
    virtual bool end_within(std::chrono::milliseconds grace) = 0;
    // Whether the process still runs (an ended, unreaped one does not).
    virtual bool running() const = 0;
};

struct LaunchRequest {
    std::filesystem::path exe;
    std::vector<std::string> args;  // after argv[0], which is `exe`
    SessionUser user;
    std::span<const std::uint8_t> stdin_bytes;
};

class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;
    // When this returns, every byte of stdin_bytes has been written to the
    // child and its input closed behind them.
    [[nodiscard]] virtual std::expected<std::unique_ptr<ChildProcess>, IoError> launch(
        const LaunchRequest& request) = 0;
};

std::shared_ptr<ProcessLauncher> system_process_launcher();

// The environment a launched program gets: its user's own, the user's
// locale included; the caller's locale stands in only when the user's is
// not known. A build under ThreadSanitizer adds the caller's TSAN_OPTIONS.
std::vector<std::string> launch_environment(const SessionUser& user);

}  // namespace zel::platform
