// A tiny service stand-in, built twice (build seq 1 and 2), that lives
// through real self-updates: it reconciles at start as the service body
// does, runs the update task with short waits, and ends with the reason the
// task or the reconciliation gives. Its supervisor restarts it on a non-zero
// exit, as the service manager's failure actions do.
//
//   update-probe <executable path> <host.json> <data dir>
// The executable at the path is a small launcher of one of the two builds
// (tens of bytes to download and swap rather than the whole program), so
// it names itself.
// Environment: PROBE_DIE_UNCONFIRMED=1 makes a version on probation exit
// before it can confirm its health.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "update_fixtures.hpp"
#include "zel/base/log.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/update/swap.hpp"
#include "zel/update/update_task.hpp"

#ifndef PROBE_BUILD_SEQ
#error "PROBE_BUILD_SEQ names the build seq of this probe"
#endif

namespace {

namespace fs = std::filesystem;
namespace update = zel::update;
using namespace std::chrono_literals;

int fail(std::string_view text) {
    std::fprintf(stderr, "erro: %.*s\n", static_cast<int>(text.size()), text.data());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return fail("uso: update-probe <executável> <host.json> <pasta de dados>");
    // A fresh process: nothing else can have installed an output before.
    (void)zel::log::install_global_output();
    const fs::path exe = argv[1];
    std::ifstream in(argv[2]);
    std::stringstream text;
    text << in.rdbuf();
    auto config = zel::proto::parse_config(text.str());
    if (!config)
        return fail("configuração");

    update::BuildIdentity build = update::testing::test_identity();
    build.seq = PROBE_BUILD_SEQ;
    auto updater = update::updater_new({update::testing::release_signing_key().public_key()}, {},
                                       build, exe.parent_path(), exe.filename().string(),
                                       fs::path(argv[3]) / "update");
    if (!updater)
        return fail(update::to_text(updater.error()));
    auto shared = std::make_shared<const update::Updater>(std::move(*updater));

    auto reconciled = update::reconcile_update_state(*shared);
    if (!reconciled)
        return fail(update::to_text(reconciled.error()));
    if (std::holds_alternative<update::reconcile::RolledBack>(*reconciled))
        return fail("rollback aplicado; reinício");
    const auto* pending = std::get_if<update::reconcile::PendingHealth>(&*reconciled);
    std::printf("probe seq=%d running%s\n", PROBE_BUILD_SEQ, pending ? " on probation" : "");
    std::fflush(stdout);
    if (pending && std::getenv("PROBE_DIE_UNCONFIRMED"))
        return fail("saiu antes de confirmar a saúde");

    const auto key = zel::crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{7, 7, 7});
    boost::asio::io_context io;
    std::optional<std::string> reason;
    update::UpdateTask task;
    task.config = *config;
    task.updater = shared;
    task.device_key = std::make_shared<const zel::crypto::Ed25519SigningKey>(key);
    task.device_kid = zel::identity::kid_of_public_key(key.public_key());
    task.health_pending = pending != nullptr;
    task.timings = {50ms, 50ms, 24h, 30s};
    task.stop = [&](std::string why) {
        reason = std::move(why);
        io.stop();
    };
    boost::asio::co_spawn(io, update::update_loop(std::move(task)), [](std::exception_ptr) {});
    io.run();
    return reason ? fail(*reason) : 0;
}
