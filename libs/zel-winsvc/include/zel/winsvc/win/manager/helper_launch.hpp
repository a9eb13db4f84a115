#pragma once
// The start of one session helper, both sides. The service's launch thread
// makes a fresh pipe and secret, starts the helper as the session's user
// with the bootstrap on its standard input, waits for its connection, checks
// that the client is that very process in that session, runs the handshake
// and hands the connection to the bridge until it ends. The helper reads its
// bootstrap, checks its own session, connects and authenticates.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zel/hub/service_bridge.hpp"
#include "zel/ipc/bootstrap.hpp"
#include "zel/ipc/frame.hpp"
#include "zel/ipc/ipc_error.hpp"
#include "zel/platform/named_pipe.hpp"
#include "zel/platform/process_launcher.hpp"
#include "zel/platform/session_info.hpp"
#include "zel/winsvc/win/manager/helper_manager.hpp"

namespace zel::winsvc {

inline constexpr std::string_view kManagerLog = "zel_winsvc::win::manager";
inline constexpr std::string_view kHelperAuthenticated = "auxiliar de sessão autenticado";
inline constexpr std::string_view kHelperCancelled = "cancelado";
inline constexpr std::string_view kHelperDisconnected = "auxiliar desconectou";
inline constexpr std::string_view kHelperWrongSession =
    "auxiliar fora da sessão para a qual foi lançado";

// What the manager gives each launch thread.
struct LaunchParams {
    std::shared_ptr<LaunchReports> reports;
    std::filesystem::path exe_path;
    std::string helper_args;
    hub::ServiceBridge bridge;
    std::shared_ptr<ProcessSlot> processes;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::uint64_t launch_generation = 0;
    std::uint32_t session = 0;
    std::shared_ptr<platform::SessionInfo> sessions;
    std::shared_ptr<platform::ProcessLauncher> launcher;
    platform::PipeNamespace pipes;
    std::chrono::milliseconds connect_limit = kHelperConnectLimit;
};

// The body of a launch thread: its results are the reports, the log lines
// and, while the helper runs, the connection held by the bridge.
void helper_launch_and_connect(LaunchParams params);

ipc::Bootstrap bootstrap_new(std::string pipe, const ipc::Secret& secret, std::uint32_t session);

// "\\.\pipe\kesto-host-" and 32 lower-case hexadecimal digits of fresh
// random bytes.
[[nodiscard]] std::expected<std::string, crypto::RandomError> pipe_name_random();

// Starts `exe` with `helper_args` as the session's user; when it returns,
// the whole bootstrap text is in the helper's standard input, closed behind.
[[nodiscard]] std::expected<HelperProcess, platform::IoError> launch_helper(
    platform::ProcessLauncher& launcher, const platform::SessionUser& user,
    const std::filesystem::path& exe_path, std::string_view helper_args,
    std::string_view bootstrap_text);

// The client check, then the service's handshake.
[[nodiscard]] std::expected<void, ipc::IpcError> server_handshake_checked(
    platform::ByteStream& pipe, const ipc::Secret& secret, std::uint32_t session,
    std::uint32_t process_id, std::uint32_t client_session, std::uint32_t client_process_id);

// Standard input up to its end, at most kBootstrapMaxBytes, read strictly.
[[nodiscard]] std::expected<ipc::Bootstrap, ipc::IpcError> bootstrap_parse(int fd);

// The helper's first step; the error is the text the command fails with.
[[nodiscard]] std::expected<ipc::IpcHalves, std::string> helper_connect(
    int stdin_fd = 0, const platform::PipeNamespace& pipes = {});

}  // namespace zel::winsvc
