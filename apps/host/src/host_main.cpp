#include "host_main.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "pair.hpp"
#include "run.hpp"
#include "service/session_helper.hpp"
#include "service/service_body.hpp"
#include "service/service_install_command.hpp"
#include "status.hpp"
#include "zel/base/control_escape.hpp"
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
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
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

}  // namespace

asio::awaitable<ModeResult> run_mode(const CommandLine& cl) {
    if (cl.command == "status") co_return print_status(cl.config_path);
    if (cl.command == "pair") {
        auto clock = steady_poll_clock();
        auto pairing = run_pair(cl, console_pair_ports(*clock));
        co_return co_await std::move(pairing);
    }
    if (cl.command == "run") co_return co_await run_console_host(cl);
    if (cl.command == "service" && cl.subcommand == "helper") co_return run_session_helper();
    if (cl.command == "service") {
        if (cl.subcommand == "install" || cl.subcommand == "uninstall")
            co_return run_service_admin_command(*cl.subcommand, cl.config_path);
        if (cl.subcommand == "run") co_return run_service_command(cl.config_path);
        co_return not_built(fmt::format("service {}", cl.subcommand.value_or("")));
    }
    co_return not_built(cl.command);
}

asio::awaitable<int> host_main_body(int argc, const char* const* argv) {
    if (!zel::log::install_global_output()) abnormal_stop("Unable to install global subscriber");

    auto cl = parse_command_line(argc, argv);
    if (!cl) {
        write_stderr(fmt::format("{}\n", cl.error()));
        co_return 2;
    }
    const ModeResult result = co_await run_mode(*cl);
    if (!result) {
        // The text may hold a server's or a file's words.
        write_stderr(fmt::format("erro: {}\n", zel::base::escape_controls(result.error())));
        co_return 1;
    }
    co_return 0;
}

int host_main(int argc, const char* const* argv) {
    hold_closed_standard_descriptors();
    std::optional<asio::io_context> runtime;
    std::vector<std::jthread> workers;
    // Nothing outside the runtime keeps it busy, so the workers park on a
    // work guard until the main body is done.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    try {
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        runtime.emplace(static_cast<int>(threads));
        guard.emplace(runtime->get_executor());
        for (unsigned i = 0; i < threads; ++i) {
            workers.emplace_back([&runtime] {
                for (;;) {
                    try {
                        runtime->run();
                        return;
                    } catch (...) {
                        // a task that throws must not end the process
                    }
                }
            });
        }
    } catch (...) {
        abnormal_stop("Failed building the Runtime");
    }

    int status = 1;
    try {
        auto done = asio::co_spawn(*runtime, host_main_body(argc, argv), asio::use_future);
        status = done.get();
    } catch (const std::exception& e) {
        write_stderr(fmt::format("erro: {}\n", e.what()));
        status = 1;
    }
    guard.reset();
    runtime->stop();
    workers.clear();
    return status;
}

}  // namespace kesto::host
