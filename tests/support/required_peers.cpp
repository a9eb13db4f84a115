#include "required_peers.hpp"

#include <gtest/gtest.h>

namespace zel::test {
namespace {

// Both record on the running test and return from this function only. The
// failure is fatal so that a fixture's SetUp that returns keeps the test's
// body from running, as the skip does.
void report(const std::string& what) {
    if (peers_required())
        GTEST_FAIL() << "missing peer: " << what
                     << " (required under CI; scripts/setup installs every peer)";
    GTEST_SKIP() << "missing peer: " << what;
}

}  // namespace

bool require_peers(std::initializer_list<std::optional<std::string>> missing) {
    std::string what;
    for (const auto& m : missing) {
        if (m) {
            what += what.empty() ? *m : "; " + *m;
        }
    }
    if (what.empty()) {
        return true;
    }
    report(what);
    return false;
}

}  // namespace zel::test
