#pragma once
// What a test needs and cannot do without. Where it is missing the test
// cannot say anything: on a developer's machine it is skipped; under CI
// (CI=true, or ZEL_REQUIRE_PEERS=1 as .ci/run sets) it fails, naming it.
// Two kinds, told apart in the text:
// - a peer, a program that scripts/setup installs (a browser, an X server,
//   a TURN server);
// - a condition of the run that no package gives: root, a kind of file
//   system under TMPDIR, a kernel that lets the tests make user namespaces.
// A peer that is there but fails (an X server that did not come up) is
// neither: the test fails with what it did.
//
//   if (!zel::test::require_peers({zel::test::missing_program("chromium")})) return;
//   if (!zel::test::require_conditions({zel::test::unmet_root("to act as another account")}))
//       return;

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "peer_checks.hpp"

namespace zel::test {

// True when every check found its peer. Otherwise records one fatal failure
// (peers required) or a skip of the running test, naming every missing peer,
// and gives false: the caller returns (from a fixture's SetUp too: the body
// then does not run).
[[nodiscard]] bool require_peers(std::initializer_list<std::optional<std::string>> missing);

// The same for conditions of the run: the text names each and says it is
// not something scripts/setup installs.
[[nodiscard]] bool require_conditions(std::initializer_list<std::optional<std::string>> unmet);

// Nothing when this process runs as root, else what is missing, with `why`
// and the account it runs as.
std::optional<std::string> unmet_root(std::string_view why);

}  // namespace zel::test
