#include "zel/winsvc/win/manager/helper_launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zel/base/hex.hpp"
#include "zel/base/log.hpp"
#include "zel/crypto/random.hpp"
#include "zel/crypto/secure_bytes.hpp"
#include "zel/ipc/handshake.hpp"

namespace zel::winsvc {

namespace {

// How often a wait for the helper's connection looks whether its launch
// is still current: a void launch gives up instead of waiting it out.
constexpr std::chrono::milliseconds kAcceptSlice{250};

void zero_text(std::string& text) {
    crypto::secure_zero({reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()});
    text.clear();
}

std::vector<std::string> split_args(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ')
            ++j;
        if (j > i)
            out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The wait for the one client, in slices so that a void launch stops early.
std::expected<platform::AcceptedClient, platform::IoError> accept_while_current(
    const platform::PipeHandle& pipe, const LaunchParams& p) {
    const auto deadline = std::chrono::steady_clock::now() + p.connect_limit;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto slice = std::min<std::chrono::nanoseconds>(
            std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero()),
            kAcceptSlice);
        auto client = platform::pipe_accept_timeout(pipe, slice);
        if (client || client.error().kind != platform::IoError::Kind::TimedOut)
            return client;
        if (std::chrono::steady_clock::now() >= deadline ||
            p.generation->load() != p.launch_generation)
            return client;
    }
}

// Steps 1 to 13 of one launch; the reason it ended.
std::string run_launch(const LaunchParams& p) {
    const auto current = [&] { return p.generation->load() == p.launch_generation; };

    auto user = p.sessions->session_user(p.session);
    if (!user)
        return fmt::format("token do usuário: {}", platform::to_text(user.error()));
    const auto sid = platform::unix_user_sid(user->uid);

    auto name = pipe_name_random();
    if (!name)
        return fmt::format("pipe: {}", crypto::to_text(name.error()));
    auto pipe = platform::pipe_server_create(*name, sid, p.pipes);
    if (!pipe)
        return fmt::format("pipe: {}", platform::to_text(pipe.error()));

    auto secret = ipc::secret_random();
    if (!secret)
        return fmt::format("pipe: {}", crypto::to_text(secret.error()));
    std::string bootstrap = ipc::bootstrap_json(bootstrap_new(*name, *secret, p.session));
    auto process = launch_helper(*p.launcher, *user, p.exe_path, p.helper_args, bootstrap);
    zero_text(bootstrap);
    if (!process)
        return fmt::format("lançamento: {}", platform::to_text(process.error()));
    const std::uint32_t pid = (*process)->pid();

    {
        std::unique_lock lock(p.processes->mutex);
        if (!current()) {
            lock.unlock();
            process->reset();  // terminated and reaped
            return std::string(kHelperCancelled);
        }
        // An older helper still held is released, outside the lock.
        std::swap(p.processes->process, *process);
    }
    process->reset();

    auto client = accept_while_current(*pipe, p);
    if (!client) {
        if (!current())
            return std::string(kHelperCancelled);
        return fmt::format("conexão: {}", platform::to_text(client.error()));
    }
    platform::PipeStream stream(client->pipe);
    if (auto shaken = server_handshake_checked(stream, *secret, p.session, pid,
                                               client->session_id, client->process_id);
        !shaken)
        return to_text(shaken.error());
    if (!current())
        return std::string(kHelperCancelled);

    auto halves = ipc::ipc_split(client->pipe);
    hub::ServiceBridge bridge = p.bridge;
    std::jthread reader = bridge.attach(std::move(halves.reader), std::move(halves.writer));
    p.reports->push({LaunchReport::Kind::Up, p.launch_generation});
    log::info(kManagerLog, kHelperAuthenticated, {{"session", p.session}});
    if (reader.joinable())
        reader.join();
    return std::string(kHelperDisconnected);
}

}  // namespace

ipc::Bootstrap bootstrap_new(std::string pipe, const ipc::Secret& secret, std::uint32_t session) {
    return ipc::Bootstrap{ipc::kBootstrapVersion, std::move(pipe), secret, session};
}

std::expected<std::string, crypto::RandomError> pipe_name_random() {
    auto bytes = crypto::random_array<16>();
    if (!bytes)
        return std::unexpected(bytes.error());
    std::string name(platform::kPipeNamePrefix);
    base::append_hex(name, *bytes);
    return name;
}

std::expected<HelperProcess, platform::IoError> launch_helper(
    platform::ProcessLauncher& launcher, const platform::SessionUser& user,
    const std::filesystem::path& exe_path, std::string_view helper_args,
    std::string_view bootstrap_text) {
    platform::LaunchRequest request{
        exe_path, split_args(helper_args), user,
        {reinterpret_cast<const std::uint8_t*>(bootstrap_text.data()), bootstrap_text.size()}};
    return launcher.launch(request);
}

std::expected<void, ipc::IpcError> server_handshake_checked(platform::ByteStream& pipe,
                                                       const ipc::Secret& secret,
                                                       std::uint32_t session,
                                                       std::uint32_t process_id,
                                                       std::uint32_t client_session,
                                                       std::uint32_t client_process_id) {
    if (client_session != session || client_process_id != process_id)
        return std::unexpected(ipc::IpcError::handshake(ipc::ipc_text::kNotLaunchedHelper));
    return ipc::ipc_handshake_server(pipe, secret, session, process_id);
}

void helper_launch_and_connect(LaunchParams params) {
    const std::string reason = run_launch(params);
    log::warn(kManagerLog, fmt::format("auxiliar de sessão: {}", reason),
              {{"session", params.session}});
    params.reports->push({LaunchReport::Kind::Down, params.launch_generation});
}

std::expected<ipc::Bootstrap, ipc::IpcError> bootstrap_parse(int fd) {
    std::vector<std::uint8_t> bytes(ipc::kBootstrapMaxBytes);
    std::size_t used = 0;
    while (used < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            crypto::secure_zero(bytes);
            return std::unexpected(ipc::IpcError::from_io(platform::IoError::os(e)));
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    auto parsed = ipc::bootstrap_deserialize({bytes.data(), used});
    crypto::secure_zero(bytes);
    return parsed;
}

std::expected<ipc::IpcHalves, std::string> helper_connect(int stdin_fd,
                                                     const platform::PipeNamespace& pipes) {
    auto bootstrap = bootstrap_parse(stdin_fd);
    if (!bootstrap)
        return std::unexpected(to_text(bootstrap.error()));
    // The secret goes with the bootstrap, zeroed, whatever the outcome.
    auto own_session = platform::current_session_id();
    if (!own_session)
        return std::unexpected(platform::to_text(own_session.error()));
    if (*own_session != bootstrap->session)
        return std::unexpected(std::string(kHelperWrongSession));
    auto pipe = platform::pipe_client_connect(bootstrap->pipe, pipes);
    if (!pipe)
        return std::unexpected(fmt::format("pipe: {}", platform::to_text(pipe.error())));
    platform::PipeStream stream(*pipe);
    if (auto shaken = ipc::ipc_handshake_client(stream, bootstrap->secret, *own_session,
                                           static_cast<std::uint32_t>(::getpid()));
        !shaken)
        return std::unexpected(to_text(shaken.error()));
    return ipc::ipc_split(*pipe);
}

}  // namespace zel::winsvc
