#include "runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "zel/base/control_escape.hpp"
#include "zel/base/log.hpp"

namespace kesto::host {
namespace {

constexpr std::string_view kTarget = "kesto_host";

std::string caught_text(const std::exception_ptr& caught) {
    try {
        std::rethrow_exception(caught);
    } catch (const std::exception& e) {
        return zel::base::escape_controls(e.what());
    } catch (...) {
        return "exceção desconhecida";
    }
}

// A handler that throws is logged and the thread goes back to the pool: no
// task may end the process.
void pool_thread(boost::asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            log_caught(kTarget, "tarefa do runtime", std::current_exception());
        }
    }
}

}  // namespace

void log_caught(std::string_view target, std::string_view what,
                const std::exception_ptr& caught) noexcept {
    try {
        zel::log::error(target,
                        fmt::format("{} terminou com exceção: {}", what, caught_text(caught)));
    } catch (...) {
        // no memory for the line: it is lost, the thread goes on
    }
}

Runtime::Runtime(unsigned threads) : context_(static_cast<int>(threads)) {
    guard_.emplace(context_.get_executor());
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::start(unsigned threads) {
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<Runtime> runtime;
    try {
        runtime.reset(new Runtime(threads));
        for (unsigned i = 0; i < threads; ++i)
            runtime->workers_.emplace_back(
                [context = &runtime->context_] { pool_thread(*context); });
    } catch (...) {
        // The threads already started are stopped and joined with it.
        return std::unexpected(caught_text(std::current_exception()));
    }
    return runtime;
}

Runtime::~Runtime() {
    guard_.reset();
    context_.stop();
    workers_.clear();
}

}  // namespace kesto::host
