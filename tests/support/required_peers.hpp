#pragma once
// Real peers (a browser, an X server, a TURN server, user namespaces) that a
// test needs. Where one is missing the test cannot say anything: on a
// developer's machine it is skipped; under CI (CI=true, or ZEL_REQUIRE_PEERS=1
// as .ci/run sets) it fails, naming what is missing, since scripts/setup
// installs every peer.
//
//   if (!zel::test::require_peers({zel::test::missing_program("chromium")})) return;

#include <initializer_list>
#include <optional>
#include <string>

#include "peer_checks.hpp"

namespace zel::test {

// True when every check found its peer. Otherwise records one fatal failure
// (peers required) or a skip of the running test, naming every missing peer,
// and gives false: the caller returns (from a fixture's SetUp too: the body
// then does not run).
[[nodiscard]] bool require_peers(std::initializer_list<std::optional<std::string>> missing);

}  // namespace zel::test
