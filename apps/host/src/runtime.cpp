#include "runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/strand.hpp>

#include "zel/base/exception_text.hpp"

namespace kesto::host {
namespace {

constexpr std::string_view kTarget = "kesto_host";

// A handler that throws is logged and the thread goes back to the pool: no
// task may end the process.
void pool_thread(boost::asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            zel::base::log_escaped_exception(kTarget, "tarefa do runtime",
                                             std::current_exception());
        }
    }
}

}  // namespace

boost::asio::any_io_executor pool_of(const boost::asio::any_io_executor& executor) {
    namespace asio = boost::asio;
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
        return strand->get_inner_executor();
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return executor;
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
        return std::unexpected(zel::base::exception_text(std::current_exception()));
    }
    return runtime;
}

Runtime::~Runtime() {
    guard_.reset();
    context_.stop();
    workers_.clear();
}

}  // namespace kesto::host
