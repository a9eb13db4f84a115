#include "zel/encode/yuv_workers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <stop_token>
#include <thread>
#include <vector>

namespace zel::encode {

namespace {

// The claim word of a run: generation (32 bits), next task (16), count (16).
// A worker that wakes late for an old run sees another generation and claims
// nothing, and a worker reads the run's task only after claiming one of its
// indexes, when the caller cannot move on to the next run.
constexpr std::uint64_t kFieldMask = 0xffff;
constexpr std::size_t kMaxCount = 0xffff;

std::uint64_t claim_word(std::uint32_t gen, std::uint64_t next, std::uint64_t count) {
    return std::uint64_t{gen} << 32 | next << 16 | count;
}

}  // namespace

struct YuvWorkers::Pool {
    std::atomic<std::uint64_t> claim{0};
    std::atomic<std::uint32_t> wake{0};      // bumped for every run and at the stop
    std::atomic<std::uint32_t> finished{0};  // tasks of the current run done
    std::uint32_t generation = 0;            // the caller's alone
    Task task = nullptr;
    void* context = nullptr;
    // Last, so that the workers are joined before the rest goes away.
    std::vector<std::jthread> workers;

    // Claims and runs tasks until the current run has none left.
    void work(std::size_t slot) {
        std::uint32_t done = 0;
        std::uint32_t count = 0;
        std::uint64_t v = claim.load(std::memory_order_acquire);
        for (;;) {
            const std::uint64_t next = (v >> 16) & kFieldMask;
            count = static_cast<std::uint32_t>(v & kFieldMask);
            if (next >= count) {
                break;
            }
            if (!claim.compare_exchange_weak(v, v + (std::uint64_t{1} << 16),
                                             std::memory_order_acq_rel)) {
                continue;
            }
            task(context, static_cast<std::size_t>(next), slot);
            ++done;
            v = claim.load(std::memory_order_acquire);
        }
        if (done != 0 && finished.fetch_add(done, std::memory_order_acq_rel) + done == count) {
            finished.notify_one();
        }
    }

    void worker_loop(const std::stop_token& stop, std::size_t slot) {
        std::uint32_t seen = 0;
        while (!stop.stop_requested()) {
            wake.wait(seen, std::memory_order_acquire);
            seen = wake.load(std::memory_order_acquire);
            if (stop.stop_requested()) {
                return;
            }
            work(slot);
        }
    }
};

YuvWorkers::YuvWorkers(std::size_t threads) : pool_(std::make_unique<Pool>()) {
    const std::size_t wanted = threads <= 1 ? 0 : threads - 1;
    pool_->workers.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            Pool* pool = pool_.get();
            pool->workers.emplace_back([pool, slot = i + 1](const std::stop_token& stop) {
                pool->worker_loop(stop, slot);  // nothing in it throws
            });
        } catch (const std::exception&) {
            break;  // fewer workers; the calling thread takes their share
        }
    }
}

YuvWorkers::~YuvWorkers() {
    for (auto& w : pool_->workers) {
        w.request_stop();
    }
    pool_->wake.fetch_add(1, std::memory_order_release);
    pool_->wake.notify_all();
    // The jthreads join as the pool goes.
}

std::size_t YuvWorkers::threads() const {
    return pool_->workers.size() + 1;
}

void YuvWorkers::run(std::size_t count, Task task, void* context) {
    Pool& p = *pool_;
    if (p.workers.empty() || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            task(context, i, 0);
        }
        return;
    }
    const std::size_t n = std::min(count, kMaxCount);
    p.task = task;
    p.context = context;
    p.finished.store(0, std::memory_order_relaxed);
    p.claim.store(claim_word(++p.generation, 0, n), std::memory_order_release);
    p.wake.fetch_add(1, std::memory_order_release);
    p.wake.notify_all();
    p.work(0);
    // The last tasks are in the hands of workers that already run: spin
    // briefly before sleeping.
    std::uint32_t f = p.finished.load(std::memory_order_acquire);
    for (int spin = 0; f != n && spin < 1000; ++spin) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
        f = p.finished.load(std::memory_order_acquire);
    }
    while (f != n) {
        p.finished.wait(f, std::memory_order_acquire);
        f = p.finished.load(std::memory_order_acquire);
    }
    // Beyond what the claim word counts (no caller of ours comes near it).
    for (std::size_t i = n; i < count; ++i) {
        task(context, i, 0);
    }
}

}  // namespace zel::encode
