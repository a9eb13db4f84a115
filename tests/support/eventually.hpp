// Waits, by short steps, until a condition on another thread or process
// holds: for tests whose peer (a server, a window) answers in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace zel::test {

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace zel::test
