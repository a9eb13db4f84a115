// Waits, by short steps, until a condition on another thread or process
// holds: for tests whose peer (a server, a window) answers in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace zel::test {

// A zero step only yields between looks, for waits on a busy peer.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        if (step.count() == 0)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace zel::test
