#include "host_main.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <stop_token>

#include "pair.hpp"
#include "run.hpp"
#include "runtime.hpp"
#include "service/service_body.hpp"
#include "service/service_install_command.hpp"
#include "service/session_helper.hpp"
#include "status.hpp"
#include "zel/base/blocking_call.hpp"
#include "zel/base/control_escape.hpp"
#include "zel/base/exception_text.hpp"
#include "zel/base/log.hpp"

namespace kesto::host {
namespace asio = boost::asio;
namespace {

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

ModeResult not_built(std::string_view mode) {
    return std::unexpected(fmt::format("modo ainda não disponível nesta compilação: {}", mode));
}

// A closed standard descriptor would be taken by the next file opened, and
// console text would land in that file. Each closed one is held by
// /dev/null opened read-only, so that writing to it still fails.
void hold_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int held = ::open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

[[noreturn]] void abnormal_stop(std::string_view message) {
    write_stderr(fmt::format("{}\n", message));
    std::abort();
}

// A mode that blocks for its whole run (the service dispatcher, the
// helper's windows) runs on a thread of its own that the main body awaits,
// so that it holds no thread of the runtime. What it throws ends the mode
// with its text, as it would have ended the main body.
asio::awaitable<ModeResult> run_on_own_thread(std::function<ModeResult()> body) {
    // Named, not a temporary of the co_await: g++ 12 destroys such a
    // temporary's captures twice.
    auto call = [body = std::move(body)](std::stop_token) -> ModeResult {
        try {
            return body();
        } catch (...) {
            return std::unexpected(zel::base::exception_text(std::current_exception()));
        }
    };
    auto ran = co_await zel::base::run_blocking(std::move(call));
    if (!ran)
        co_return std::unexpected(std::string("exceção desconhecida"));
    co_return std::move(*ran);
}

}  // namespace

asio::awaitable<ModeResult> run_mode(const CommandLine& cl, asio::any_io_executor pool) {
    if (cl.command == "status")
        co_return print_status(cl.config_path);
    if (cl.command == "pair") {
        auto clock = steady_poll_clock();
        auto pairing = run_pair(cl, console_pair_ports(*clock));
        co_return co_await std::move(pairing);
    }
    if (cl.command == "run")
        co_return co_await run_console_host(cl);
    if (cl.command == "service" && cl.subcommand == "helper") {
        auto helper = run_on_own_thread(run_session_helper);
        co_return co_await std::move(helper);
    }
    if (cl.command == "service") {
        if (cl.subcommand == "install" || cl.subcommand == "uninstall")
            co_return run_service_admin_command(*cl.subcommand, cl.config_path);
        if (cl.subcommand == "run") {
            // The service's tasks run on this runtime's pool, each on a
            // strand of its own; the dispatcher and the service body block
            // on threads of their own.
            auto service = run_on_own_thread(
                [pool, path = cl.config_path] { return run_service_command(pool, path); });
            co_return co_await std::move(service);
        }
        co_return not_built(fmt::format("service {}", cl.subcommand.value_or("")));
    }
    co_return not_built(cl.command);
}

asio::awaitable<int> host_main_body(int argc, const char* const* argv, asio::any_io_executor pool) {
    if (!zel::log::install_global_output())
        abnormal_stop("Unable to install global subscriber");

    auto cl = parse_command_line(argc, argv);
    if (!cl) {
        write_stderr(fmt::format("{}\n", cl.error()));
        co_return 2;
    }
    const ModeResult result = co_await run_mode(*cl, std::move(pool));
    if (!result) {
        // The text may hold a server's or a file's words.
        write_stderr(fmt::format("erro: {}\n", zel::base::escape_controls(result.error())));
        co_return 1;
    }
    co_return 0;
}

int host_main(int argc, const char* const* argv) {
    hold_closed_standard_descriptors();
    auto runtime = Runtime::start();
    if (!runtime)
        abnormal_stop("Failed building the Runtime");

    // The stop signals are taken by the runtime's threads, which wait in
    // the kernel's poll; this one only waits for the body in a futex, where
    // a thread-checking runtime (TSan) holds a signal back until the wait
    // ends.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    int status = 1;
    try {
        // The command's whole chain (and every engine call it makes) runs
        // on this strand: Asio's cancellation signals and Beast's streams
        // are not safe across threads of the pool.
        auto done =
            asio::co_spawn(asio::make_strand((*runtime)->context()),
                           host_main_body(argc, argv, (*runtime)->executor()), asio::use_future);
        status = done.get();
    } catch (const std::exception& e) {
        write_stderr(fmt::format("erro: {}\n", e.what()));
        status = 1;
    }
    runtime->reset();
    return status;
}

}  // namespace kesto::host
