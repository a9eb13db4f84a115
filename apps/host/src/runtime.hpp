#pragma once
// The program's one runtime: an I/O context run by a pool of threads. What
// runs where:
// - the command's body (`pair`, `status`, `run`, `service`) on a strand of
//   its own, with every engine call it makes (their bodies run on the
//   caller's strand, and a cancel reaches them through it);
// - the agent core, the signalling driver, the transport and each of the
//   service's tasks on a strand each, made from the pool (`pool_of` the
//   caller's strand): a session's video, input and signalling never wait on
//   each other's turns. They meet only through concurrent channels and
//   atomics, and each cancel goes through its own chain's strand;
// - capture, encoding, prompts, pipes and windows on threads their owner
//   holds and awaits from its strand.
// Nothing runs on the bare pool: Asio's cancellation signals and slots, and
// Beast's streams, are not safe when two threads touch them at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesto::host {

// The pool beneath a strand (the executor itself when it is none), from
// which the strands of other chains are made.
[[nodiscard]] boost::asio::any_io_executor pool_of(const boost::asio::any_io_executor& executor);

class Runtime {
  public:
    // `threads` 0: one per processor. The system's text when a thread
    // cannot be started.
    [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> start(
        unsigned threads = 0);
    // Stops the pool and joins its threads; tasks still pending are
    // destroyed with the context.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

  private:
    explicit Runtime(unsigned threads);

    boost::asio::io_context context_;
    // Nothing outside the runtime keeps it busy, so the threads park on a
    // work guard until the owner is done.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::jthread> workers_;
};

}  // namespace kesto::host
