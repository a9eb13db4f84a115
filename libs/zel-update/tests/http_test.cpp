#include "zel/update/http.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "env_guard.hpp"
#include "log_lines.hpp"
#include "required_peers.hpp"
#include "run_sync.hpp"
#include "small_disk.hpp"
#include "test_https_server.hpp"
#include "update_fixtures.hpp"
#include "zel/update/package.hpp"
#include "zel/update/swap.hpp"

namespace zel::update::http {
namespace {

using namespace std::chrono_literals;
using testsupport::TestReply;
using testsupport::TestRequest;
using update::testing::artifact_of;
using update::testing::bytes_of;

const testsupport::TestPki& pki() {
    static const auto value = testsupport::make_test_pki();
    return value;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Head without a length: the body ends when the connection closes.
TestReply close_delimited(std::string body) {
    return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, false};
}

// Release 2 as a script padded to `size` bytes, served whole at /kesto-host
// by a server of its own.
struct PaddedRelease {
    explicit PaddedRelease(std::size_t size)
        : body(padded_body(size)),
          server(pki(),
                 [this](const TestRequest&) {
                     return TestReply::http(200, text_of(body), {}, "application/octet-stream");
                 }),
          artifact(artifact_of(body, server.origin() + "/kesto-host")) {}

    static std::vector<std::uint8_t> padded_body(std::size_t size) {
        std::string padded = "#!/bin/sh\necho 2\nexit 0\n";
        padded.resize(size, '#');
        return bytes_of(padded);
    }

    std::vector<std::uint8_t> body;
    testsupport::TestHttpsServer server;
    identity::ManifestArtifact artifact;
};

class Download : public ::testing::Test {
  protected:
    void SetUp() override { env_.clear_network(); }

    UpdateClient client(std::chrono::nanoseconds timeout = 20s) {
        auto c = build_update_client({false, {pki().ca_der}}, timeout);
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }
    std::expected<std::vector<std::uint8_t>, UpdateError> get(
        const std::string& url, std::uint64_t size, std::chrono::nanoseconds timeout = 20s) {
        return testsupport::run_sync(download_package(client(timeout), url, size));
    }

    testsupport::EnvGuard env_;
    std::string body_ = "0123456789";
};

TEST_F(Download, BodyWithinTheDeclaredSize) {
    struct Case {
        const char* name;
        TestReply reply;
        std::uint64_t size;
        const char* result;  // the body, or the error's text
        bool ok;
    };
    const Case cases[] = {
        {"exact size", TestReply::http(200, body_), 10, "0123456789", true},
        {"exact size, no length", close_delimited(body_), 10, "0123456789", true},
        {"shorter: left to the size check", TestReply::http(200, "01234"), 10, "01234", true},
        {"empty 200", TestReply::http(200, ""), 10, "", true},
        {"one byte more", TestReply::http(200, body_), 9, "download: pacote maior que o declarado",
         false},
        {"one byte more, no length", close_delimited(body_), 9,
         "download: pacote maior que o declarado", false},
        {"not found", TestReply::http(404, "nope"), 10, "download: HTTP 404", false},
        {"redirect not followed",
         TestReply::http(302, "", {{"Location", "https://127.0.0.1:1/elsewhere"}}), 10,
         "download: HTTP 302", false},
        {"server error", TestReply::http(500, body_ + body_), 10, "download: HTTP 500", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TestHttpsServer server(pki(), [&](const TestRequest&) { return c.reply; });
        auto r = get(server.origin() + "/pkg/kesto-host?v=2", c.size);
        if (c.ok) {
            ASSERT_TRUE(r) << to_text(r.error());
            EXPECT_EQ(text_of(*r), c.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(to_text(r.error()), c.result);
        }
        ASSERT_EQ(server.request_count(), 1u) << "one request, no redirect followed";
        const auto seen = server.requests()[0];
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, "/pkg/kesto-host?v=2");
        EXPECT_EQ(seen.header("user-agent"), "kesto-update/0.1.0");
        EXPECT_EQ(seen.header("authorization"), "");
        EXPECT_EQ(seen.headers.count("cookie"), 0u);
    }
}

// A declared length above the size ends the download at the head: the
// server sends no body and never closes, and no time-out is needed.
TEST_F(Download, DeclaredLengthAboveTheSizeRefusedBeforeReading) {
    testsupport::TestHttpsServer server(pki(), [](const TestRequest&) {
        TestReply head{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", true};
        return head;
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = get(server.origin() + "/p", 10, 120s);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_text(r.error()), "download: pacote maior que o declarado");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(Download, StallsEndAtTheTimeOut) {
    const TestReply stalls[] = {
        TestReply::stalled(),
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", true},
    };
    for (const auto& stall : stalls) {
        testsupport::TestHttpsServer server(pki(), [&](const TestRequest&) { return stall; });
        auto r = get(server.origin() + "/p", 10, 1s);
        ASSERT_FALSE(r);
        EXPECT_EQ(to_text(r.error()), "download: tempo esgotado");
    }
}

TEST_F(Download, RefusedBeforeConnecting) {
    // A listener that counts: nothing may reach it.
    testsupport::TestHttpsServer server(
        pki(), [](const TestRequest&) { return TestReply::http(200, "x"); });
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/p";
    for (const auto& [url, text] :
         {std::pair(plain, "download: só https é aceito"),
          std::pair("wss://127.0.0.1:" + std::to_string(server.port()) + "/p",
                    "download: só https é aceito"),
          std::pair(std::string("https://"), "download: url inválida")}) {
        auto r = get(url, 10);
        ASSERT_FALSE(r);
        EXPECT_EQ(to_text(r.error()), text);
    }
    EXPECT_EQ(server.request_count(), 0u);

    auto refused =
        get("https://127.0.0.1:" + std::to_string(testsupport::unused_loopback_port()) + "/p", 10);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(to_text(refused.error()).starts_with("download: conexão: "))
        << to_text(refused.error());

    auto no_roots = build_update_client({false, {}});
    ASSERT_FALSE(no_roots);
    EXPECT_EQ(no_roots.error(), "configuração inválida: nenhuma raiz TLS de confiança");
}

// A check killed between the room check's file in the executable's folder
// and its removal leaves that file behind: the next check removes it with
// the install's other leftovers before it looks, and is not refused.
TEST_F(Download, AProbeLeftByAKilledCheckHoldsUpNoLaterOne) {
    update::testing::TempDir tmp;
    auto updater = update::testing::make_updater(tmp.path());
    std::filesystem::create_directories(tmp.path() / "bin");
    update::testing::write_program(tmp.path() / "bin" / "kesto-host", "1");
    const auto probe = tmp.path() / "bin" / ".kesto-host.probe";
    update::testing::write_text(probe, "");
    const auto body = bytes_of("#!/bin/sh\nexit 0\n");
    testsupport::TestHttpsServer server(pki(), [&](const TestRequest&) {
        return TestReply::http(200, text_of(body), {}, "application/octet-stream");
    });
    const auto artifact = artifact_of(body, server.origin() + "/kesto-host");
    auto staged = testsupport::run_sync(prepare_package(updater, artifact, client()));
    ASSERT_TRUE(staged) << to_text(staged.error());
    EXPECT_FALSE(update::testing::present_at(probe));
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Download, PreparedPackageIsReusedOrReplaced) {
    update::testing::TempDir tmp;
    auto updater = update::testing::make_updater(tmp.path());
    const auto body = bytes_of("#!/bin/sh\nexit 0\n");
    testsupport::TestHttpsServer server(pki(), [&](const TestRequest&) {
        return TestReply::http(200, text_of(body), {}, "application/octet-stream");
    });
    const auto artifact = artifact_of(body, server.origin() + "/kesto-host");
    const auto files = package_file_names(updater, artifact.sha256);
    const auto c = client();

    auto first = testsupport::run_sync(prepare_package(updater, artifact, c));
    ASSERT_TRUE(first) << to_text(first.error());
    EXPECT_EQ(*first, files.pkg);
    EXPECT_EQ(server.request_count(), 1u);

    auto reused = testsupport::run_sync(prepare_package(updater, artifact, c));
    ASSERT_TRUE(reused);
    EXPECT_EQ(server.request_count(), 1u) << "a valid leftover is not fetched again";

    update::testing::write_text(files.pkg, "tampered");
    auto replaced = testsupport::run_sync(prepare_package(updater, artifact, c));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_TRUE(verify_package(files.pkg, artifact));

    // A body that does not match the manifest leaves the old package alone
    // and writes nothing.
    update::testing::write_text(files.pkg, "tampered");
    server.set_handler(
        [](const TestRequest&) { return TestReply::http(200, "#!/bin/sh\nexit 1\n"); });
    auto bad = testsupport::run_sync(prepare_package(updater, artifact, c));
    ASSERT_FALSE(bad);
    EXPECT_EQ(to_text(bad.error()), "pacote recusado: SHA-256 diferente do manifesto");
    EXPECT_EQ(update::testing::read_text(files.pkg), "tampered");
    EXPECT_FALSE(std::filesystem::exists(files.part));
}

// A disk without room for the package: refused before a byte is fetched,
// nothing written; once there is room, the same check fetches and stages it.
TEST_F(Download, ADiskWithoutRoomIsRefusedBeforeTheDownload) {
    if (!zel::test::require_conditions({zel::test::missing_user_namespaces()}))
        return;
    update::testing::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "data");
    const auto& ca = pki();  // made before the child starts
    constexpr std::uint64_t kDisk = 4 << 20;
    auto report = update::testing::on_small_disk(tmp.path() / "data", kDisk, [&] {
        auto updater = update::testing::make_updater(tmp.path());
        const std::vector<std::uint8_t> body(1 << 20, 'k');
        testsupport::TestHttpsServer server(ca, [&](const TestRequest&) {
            return TestReply::http(200, text_of(body), {}, "application/octet-stream");
        });
        const auto artifact = artifact_of(body, server.origin() + "/kesto-host");
        const auto files = package_file_names(updater, artifact.sha256);
        const auto c = client();
        auto refused = testsupport::run_sync(prepare_package(updater, artifact, c));
        std::string out =
            fmt::format("{}|requests {}|part {}\n", refused ? "staged" : to_text(refused.error()),
                        server.request_count(), update::testing::present_at(files.part));
        if (!update::testing::resize_small_disk(tmp.path() / "data", 64 << 20))
            return out + "no resize";
        auto staged = testsupport::run_sync(prepare_package(updater, artifact, c));
        out += fmt::format("{}|requests {}", staged ? "staged" : to_text(staged.error()),
                           server.request_count());
        return out;
    });
    ASSERT_TRUE(report) << report.error();
    const std::string staging = (tmp.path() / "data/update/staging").string();
    const auto lines = *report;
    const auto first = lines.substr(0, lines.find('\n'));
    EXPECT_TRUE(
        first.starts_with("E/S: " + staging + ": espaço livre insuficiente para o pacote ("))
        << first;
    EXPECT_TRUE(first.ends_with(fmt::format(" bytes livres, {} necessários)|requests 0|part false",
                                            (1u << 20) + kFreeSpaceMargin)))
        << first;
    EXPECT_EQ(lines.substr(lines.find('\n') + 1), "staged|requests 1");
}

// A disk with room for the package, but not beside what a killed process
// left in staging (its ".part") and a package of another release: both are
// removed, and said so, before the free-space check, and the same check
// stages the package, which then installs.
TEST_F(Download, LeftoversInStagingAreRemovedBeforeTheFreeSpaceCheck) {
    if (!zel::test::require_conditions({zel::test::missing_user_namespaces()}))
        return;
    update::testing::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "data");
    std::filesystem::create_directories(tmp.path() / "bin");
    update::testing::write_program(tmp.path() / "bin" / "kesto-host", "1");
    (void)pki();  // made before the child starts
    constexpr std::uint64_t kDisk = (1u << 20) + kFreeSpaceMargin + (2u << 20);
    auto report = update::testing::on_small_disk(tmp.path() / "data", kDisk, [&] {
        zel::test::LogLines log;
        auto updater = update::testing::make_updater(tmp.path());
        PaddedRelease release(1u << 20);
        auto& server = release.server;
        const auto& artifact = release.artifact;
        const auto files = package_file_names(updater, artifact.sha256);
        if (!ensure_staging_dir(updater))
            return std::string("no staging");
        const auto other = files.pkg.parent_path() / (std::string(64, 'a') + ".pkg");
        update::testing::write_text(files.part, std::string(3u << 19, 'p'));
        update::testing::write_text(other, std::string(3u << 19, 'o'));
        auto staged = testsupport::run_sync(prepare_package(updater, artifact, client()));
        std::string out =
            fmt::format("{}|requests {}|part {}|other {}|removed {}",
                        staged ? "staged" : to_text(staged.error()), server.request_count(),
                        update::testing::present_at(files.part), update::testing::present_at(other),
                        log.count({"arquivo deixado na preparação removido", "arquivo="}));
        if (!staged)
            return out;
        auto applied = apply_update(updater, *staged, artifact, 2);
        out += fmt::format("|{}|runs {}", applied ? "applied" : to_text(applied.error()),
                           update::testing::run(updater.exe_path()));
        return out;
    });
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, "staged|requests 1|part false|other false|removed 2|applied|runs 2");
}

// One small disk for the executable's folder and the data folder, with room
// for one package and the margin, and a package-sized ".kesto-host.new" that
// a killed install left beside the executable: the leftover is removed, and
// said so, before the check; the package is staged once and the verified
// staged file is renamed into place, so the update applies with no second
// copy. The package is larger than the margin, so a second copy cannot fit.
TEST_F(Download, OneDiskForBothFoldersNeedsRoomForOnePackage) {
    if (!zel::test::require_conditions({zel::test::missing_user_namespaces()}))
        return;
    update::testing::TempDir tmp;
    const auto disk = tmp.path() / "disk";
    std::filesystem::create_directories(disk);
    (void)pki();  // made before the child starts
    constexpr std::uint64_t kPackage = 20u << 20;
    constexpr std::uint64_t kDisk = kPackage + kFreeSpaceMargin + (2u << 20);
    auto report = update::testing::on_small_disk(disk, kDisk, [&] {
        zel::test::LogLines log;
        std::filesystem::create_directories(disk / "bin");
        update::testing::write_program(disk / "bin" / "kesto-host", "1");
        update::testing::write_text(disk / "bin" / ".kesto-host.new", std::string(kPackage, 'n'));
        auto updater = update::testing::make_updater(disk);
        PaddedRelease release(kPackage);
        auto& server = release.server;
        const auto& artifact = release.artifact;
        auto staged = testsupport::run_sync(prepare_package(updater, artifact, client(60s)));
        std::string out = fmt::format(
            "{}|requests {}|leftover {}|said {}", staged ? "staged" : to_text(staged.error()),
            server.request_count(), update::testing::present_at(disk / "bin" / ".kesto-host.new"),
            log.count(
                {"INFO arquivo deixado na instalação removido", "arquivo=\".kesto-host.new\""}));
        if (!staged)
            return out;
        auto applied = apply_update(updater, *staged, artifact, 2);
        out += fmt::format("|{}|runs {}", applied ? "applied" : to_text(applied.error()),
                           update::testing::run(updater.exe_path()));
        return out;
    });
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, "staged|requests 1|leftover false|said 1|applied|runs 2");
}

// A package staged by an earlier check is checked for room too: with the
// executable on a disk of its own too small for the copy the install makes
// there, the check is refused, naming that folder, before anything is
// written beside the executable; with room made, the staged package is
// taken without a download and applies.
TEST_F(Download, AStagedPackageIsCheckedForRoomToo) {
    if (!zel::test::require_conditions({zel::test::missing_user_namespaces()}))
        return;
    update::testing::TempDir tmp;
    const auto bin = tmp.path() / "bin";
    std::filesystem::create_directories(bin);
    (void)pki();  // made before the child starts
    auto report = update::testing::on_small_disk(bin, 512u << 10, [&] {
        update::testing::write_program(bin / "kesto-host", "1");
        auto updater = update::testing::make_updater(tmp.path());
        PaddedRelease release(1u << 20);
        auto& server = release.server;
        const auto& body = release.body;
        const auto& artifact = release.artifact;
        if (!stage_package(updater, artifact, body))
            return std::string("not staged");
        auto refused = testsupport::run_sync(prepare_package(updater, artifact, client()));
        std::string out =
            fmt::format("{}|new {}\n", refused ? "prepared" : to_text(refused.error()),
                        update::testing::present_at(bin / ".kesto-host.new"));
        if (refused) {
            auto applied = apply_update(updater, *refused, artifact, 2);
            return out + (applied ? "applied" : to_text(applied.error()));
        }
        if (!update::testing::resize_small_disk(bin, 8u << 20))
            return out + "no resize";
        auto prepared = testsupport::run_sync(prepare_package(updater, artifact, client()));
        if (!prepared)
            return out + to_text(prepared.error());
        auto applied = apply_update(updater, *prepared, artifact, 2);
        return out + fmt::format("{}|requests {}|runs {}",
                                 applied ? "applied" : to_text(applied.error()),
                                 server.request_count(), update::testing::run(updater.exe_path()));
    });
    ASSERT_TRUE(report) << report.error();
    const auto lines = *report;
    const auto first = lines.substr(0, lines.find('\n'));
    EXPECT_TRUE(first.starts_with("E/S: " + (tmp.path() / "bin").string() +
                                  ": espaço livre insuficiente para o pacote ("))
        << lines;
    EXPECT_TRUE(first.ends_with(fmt::format(" bytes livres, {} necessários)|new false", 1u << 20)))
        << lines;
    EXPECT_EQ(lines.substr(lines.find('\n') + 1), "applied|requests 0|runs 2");
}

// The executable's folder bind-mounted from the staging folder's own disk,
// as a container's layout may be: one file system through two mounts, where
// a rename between them gives EXDEV and the install copies. The check tries
// that rename and counts the copy on the shared free space: room for the
// package, the margin and the copy applies; room for one package and the
// margin only is refused at the check, naming the executable's folder,
// before anything is fetched.
TEST_F(Download, ABindMountedExecutableFolderOnTheSameDiskCountsTheCopy) {
    if (!zel::test::require_conditions({zel::test::missing_user_namespaces()}))
        return;
    constexpr std::uint64_t kPackage = 8u << 20;
    constexpr std::uint64_t kSlack = 2u << 20;
    struct Case {
        const char* name;
        std::uint64_t disk;
        bool applies;
    };
    const Case cases[] = {
        {"room for the package, the margin and the copy", 2 * kPackage + kFreeSpaceMargin + kSlack,
         true},
        {"room for one package and the margin", kPackage + kFreeSpaceMargin + kSlack, false},
    };
    (void)pki();  // made before the child starts
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::testing::TempDir tmp;
        const auto data = tmp.path() / "data";
        const auto bin = tmp.path() / "bin";
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(bin);
        auto report = update::testing::on_small_disk(data, c.disk, [&]() -> std::string {
            const auto on_disk = data / "bin";
            std::filesystem::create_directories(on_disk);
            update::testing::write_program(on_disk / "kesto-host", "1");
            if (::mount(on_disk.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return fmt::format("bind mount: {}", std::strerror(errno));
            auto updater = update::testing::make_updater(tmp.path());
            PaddedRelease release(kPackage);
            auto& server = release.server;
            const auto& artifact = release.artifact;
            auto staged = testsupport::run_sync(prepare_package(updater, artifact, client(60s)));
            std::string out = fmt::format(
                "{}|requests {}|probe left {}", staged ? "staged" : to_text(staged.error()),
                server.request_count(), update::testing::present_at(bin / ".kesto-host.probe"));
            if (!staged)
                return out;
            auto applied = apply_update(updater, *staged, artifact, 2);
            return out + fmt::format("|{}|runs {}", applied ? "applied" : to_text(applied.error()),
                                     update::testing::run(updater.exe_path()));
        });
        ASSERT_TRUE(report) << report.error();
        if (c.applies) {
            EXPECT_EQ(*report, "staged|requests 1|probe left false|applied|runs 2");
        } else {
            EXPECT_TRUE(report->starts_with("E/S: " + bin.string() +
                                            ": espaço livre insuficiente para o pacote ("))
                << *report;
            EXPECT_TRUE(report->ends_with(
                fmt::format(" bytes livres, {} necessários)|requests 0|probe left false",
                            2 * kPackage + kFreeSpaceMargin)))
                << *report;
        }
    }
}

}  // namespace
}  // namespace zel::update::http
