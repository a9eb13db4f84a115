#pragma once
// The conversion's band workers, started once and kept by their owner (the
// encoder), so that converting a frame never starts a thread. The calling
// thread takes bands too: on a busy machine, where a woken worker may wait
// for a core, the caller simply converts more of the frame itself.

#include <cstddef>
#include <memory>

namespace zel::encode {

class YuvWorkers {
  public:
    // `threads` counts the calling thread (0 counts as 1), so threads - 1
    // workers are started. A worker that cannot be started is left out; its
    // share falls to the others.
    explicit YuvWorkers(std::size_t threads);
    YuvWorkers(const YuvWorkers&) = delete;
    YuvWorkers& operator=(const YuvWorkers&) = delete;
    // Stops and joins the workers.
    ~YuvWorkers();

    // How many threads may run tasks at once, the caller included.
    std::size_t threads() const;

    // Runs task(context, i, slot) for every i in [0, count) across the workers
    // and the calling thread, and returns when all have finished. `slot`
    // (0 .. threads() - 1) names the thread running the task, for per-thread
    // scratch. Tasks must not throw. One caller at a time.
    using Task = void (*)(void* context, std::size_t index, std::size_t slot);
    void run(std::size_t count, Task task, void* context);

  private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace zel::encode
