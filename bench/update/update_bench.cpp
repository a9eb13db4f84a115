// Verifying a 64 MiB package (read and SHA-256) beside `openssl dgst
// -sha256` on the same file, and the peak memory of downloading it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_sync.hpp"
#include "test_https_server.hpp"
#include "zel/crypto/digest.hpp"
#include "zel/update/http.hpp"
#include "zel/update/package.hpp"

namespace {

constexpr std::size_t kPackageSize = 64u << 20;

struct Package {
    std::filesystem::path dir;
    std::filesystem::path file;
    std::vector<std::uint8_t> body;
    // Its digest and size come from `body`, not from the file, so a check of the file passes only
    // if the disk holds the very bytes in memory.
    zel::identity::ManifestArtifact artifact;

    Package() {
        // mkdtemp writes the final name over the X's in place, so `dir` is taken from the string
        // only after the call.
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "bench-update-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            std::abort();
        dir = tmpl;
        file = dir / "package.pkg";
        body.resize(kPackageSize);
        // A fixed start gives the same bytes in every run. It must not be zero, since shifts and
        // xors of zero stay zero.
        std::uint64_t x = 0x9e3779b97f4a7c15ull;  // incompressible filler
        // Each step copies 8 bytes, so the package size has to stay a multiple of 8 or the last
        // copy would run past the end.
        for (std::size_t k = 0; k < body.size(); k += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&body[k], &x, 8);
        }
        // The stream is a temporary: it is flushed and closed at the end of this statement, so
        // later readers see the whole file.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(body.data()),
                   static_cast<std::streamsize>(body.size()));
        artifact = {"x86_64-unknown-linux-gnu", "https://127.0.0.1/p", zel::crypto::sha256(body),
                    body.size()};
    }
    ~Package() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Built on the first call and kept until exit. The benchmarks call it ahead of their loops, which
// keeps the making of 64 MiB out of the timings.
Package& package() {
    static Package p;
    return p;
}

void BM_OpensslDgstSha256(benchmark::State& state) {
    const std::string command = "openssl dgst -sha256 " + package().file.string();
    for (auto _ : state) {
        // The time includes starting a shell and openssl, not only the hashing.
        std::FILE* out = ::popen(command.c_str(), "r");
        char line[256] = {};
        if (!out || !std::fgets(line, sizeof line, out)) {
            state.SkipWithError("openssl dgst did not run");
            break;
        }
        // pclose waits for the command to end and returns its status, so a failed run is not
        // counted as a fast one.
        if (::pclose(out) != 0) {
            state.SkipWithError("openssl dgst failed");
            break;
        }
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

void BM_VerifyPackage(benchmark::State& state) {
    const auto& p = package();
    for (auto _ : state) {
        auto r = zel::update::verify_package(p.file, p.artifact);
        if (!r) {
            state.SkipWithError("package refused");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

// Runs the two side by side, alternating, and reports our speed as a share
// of openssl's from the same run.
void BM_VerifyVersusOpenssl(benchmark::State& state) {
    const auto& p = package();
    // The digest goes to /dev/null so that it does not mix with the benchmark's own report.
    const std::string command = "openssl dgst -sha256 " + p.file.string() + " > /dev/null";
    // Seconds summed over all iterations, so the ratio compares totals and not single runs.
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!zel::update::verify_package(p.file, p.artifact)) {
            state.SkipWithError("package refused");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("openssl dgst failed");
            break;
        }
        auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(t2 - t1).count();
    }
    // Above 1 means ours is faster: 2.0 s for ours against 1.5 s for openssl gives 0.75.
    state.counters["speed_ratio_to_openssl"] = theirs / ours;
    // 64.0 is kPackageSize in MiB and has to change with it.
    state.counters["ours_MiB_per_s"] = static_cast<double>(state.iterations()) * 64.0 / ours;
    state.counters["openssl_MiB_per_s"] = static_cast<double>(state.iterations()) * 64.0 / theirs;
}

// `field` includes the colon and must match from the start of the line. strtol skips the padding
// and stops at the unit, so "VmRSS:   1234 kB" gives 1234; a field that is not found gives -1.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// The server runs in a child process, so that only the client's memory
// counts in this one.
struct ChildServer {
    pid_t pid = -1;
    // Write end of the stop pipe. Nothing is ever written to it; closing it is the signal to stop.
    int stop_fd = -1;
    std::uint16_t port = 0;
    // Made before the constructor's body forks, so the child's server and the parent's client hold
    // the same certificates.
    zel::testsupport::TestPki pki = zel::testsupport::make_test_pki();

    explicit ChildServer(const std::vector<std::uint8_t>& body) {
        int ready[2], stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0)
            std::abort();
        pid = ::fork();
        // The child drops its copy of the stop pipe's write end, or its read would never see end
        // of file. It leaves through _exit, which skips static destructors; a normal exit would
        // run ~Package here and delete the directory the parent still uses.
        if (pid == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            {
                // Copied after the fork, so this second copy of the package is charged to the
                // child and not to the process being measured.
                const std::string text(body.begin(), body.end());
                // The inner block ends the server's life before _exit, which runs no destructors.
                // `text` is declared first because the handler refers to it.
                zel::testsupport::TestHttpsServer server(
                    pki, [&](const zel::testsupport::TestRequest&) {
                        return zel::testsupport::TestReply::http(200, text, {},
                                                                 "application/octet-stream");
                    });
                const std::uint16_t p = server.port();
                // Sent once the server exists, so the parent learns the port only when there is a
                // server to connect to.
                if (::write(ready[1], &p, sizeof p) != sizeof p)
                    ::_exit(1);
                char c;
                // Blocks until the parent closes `stop_fd`, when read returns 0.
                while (::read(stop[0], &c, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_fd = stop[1];
        // Waits for the child's port. With the parent's own write end closed above, a child that
        // dies early gives end of file and an abort here, not a hang.
        if (::read(ready[0], &port, sizeof port) != sizeof port)
            std::abort();
        ::close(ready[0]);
    }
    // The close has to come before waitpid: the child leaves only on end of file, so the other
    // order would wait forever.
    ~ChildServer() {
        ::close(stop_fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

void BM_DownloadPeakMemory(benchmark::State& state) {
    const auto& p = package();
    ChildServer server(p.body);
    auto client = zel::update::http::build_update_client({false, {server.pki.ca_der}});
    if (!client) {
        state.SkipWithError("client");
        return;
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/p";
    double peak_ratio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // `package()` and its 64 MiB body are already resident here, so subtracting this leaves
        // them out of the growth.
        const long before = status_kib("VmRSS:");
        // Resets the peak to the current size.
        std::ofstream("/proc/self/clear_refs") << "5";
        state.ResumeTiming();
        auto body = zel::testsupport::run_sync(
            zel::update::http::download_package(*client, url, kPackageSize));
        state.PauseTiming();
        const long peak = status_kib("VmHWM:");
        if (!body || body->size() != kPackageSize) {
            state.SkipWithError("download failed");
            break;
        }
        // The status figures are in KiB: a growth of 65536 gives 1.0, one package's worth, and
        // holding it twice would give about 2.0. The last iteration's value is the one reported.
        peak_ratio = static_cast<double>(peak - before) * 1024.0 / kPackageSize;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
    state.counters["peak_rss_growth_to_package"] = peak_ratio;
}

}  // namespace

// Real time, because openssl works in another process whose CPU time is not counted in this one.
BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyVersusOpenssl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_DownloadPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
