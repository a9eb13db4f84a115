#include "required_peers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zel::test {
namespace {

std::string joined(std::initializer_list<std::optional<std::string>> items) {
    std::string what;
    for (const auto& m : items) {
        if (m)
            what += what.empty() ? *m : "; " + *m;
    }
    return what;
}

// Both record on the running test and return from this function only. The
// failure is fatal so that a fixture's SetUp that returns keeps the test's
// body from running, as the skip does.
void report(const std::string& what, const char* why_required) {
    if (peers_required())
        GTEST_FAIL() << what << " (required under CI; " << why_required << ")";
    GTEST_SKIP() << what;
}

}  // namespace

bool require_peers(std::initializer_list<std::optional<std::string>> missing) {
    const std::string what = joined(missing);
    if (what.empty())
        return true;
    report("missing peer: " + what, "scripts/setup installs every peer");
    return false;
}

bool require_conditions(std::initializer_list<std::optional<std::string>> unmet) {
    const std::string what = joined(unmet);
    if (what.empty())
        return true;
    report("cannot run here: " + what, "no package gives this; run the tests where it holds");
    return false;
}

std::optional<std::string> unmet_root(std::string_view why) {
    if (::geteuid() == 0)
        return std::nullopt;
    return fmt::format("root ({}): the tests run as uid {}", why, ::geteuid());
}

}  // namespace zel::test
