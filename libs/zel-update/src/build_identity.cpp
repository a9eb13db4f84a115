#include "build_settings.hpp"
#include "zel/update/release_keys.hpp"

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

}  // namespace zel::update
