#include "build_settings.hpp"
#include "zel/update/release_keys.hpp"
#include "zel/update/update_task.hpp"

namespace zel::update {

std::vector<ReleaseKey> pinned_release_keys() {
    auto keys = parse_release_keys(detail::kPinnedReleaseKeys);
    return keys ? std::move(*keys) : std::vector<ReleaseKey>{};
}

std::uint64_t build_seq() {
    return detail::kBuildSeq;
}

identity::ReleaseChannel build_channel() {
    // CMake admits only the two names.
    return identity::parse_release_channel(detail::kBuildChannel)
        .value_or(identity::ReleaseChannel::Stable);
}

std::string_view build_target() {
    return detail::kBuildTarget;
}

BuildIdentity build_identity() {
    return {"kesto-host", std::string(build_target()), build_seq(), build_channel()};
}

UpdateTimings build_update_timings() {
#ifdef ZEL_UPDATE_TEST_TIMINGS_MS
    // Only the tests' builds of the program define it.
    constexpr long long ms[] = {ZEL_UPDATE_TEST_TIMINGS_MS};
    static_assert(std::size(ms) == 4);
    using std::chrono::milliseconds;
    return {milliseconds(ms[0]), milliseconds(ms[1]), milliseconds(ms[2]), milliseconds(ms[3])};
#else
    return {};
#endif
}

}  // namespace zel::update
