// The 10,000/s burst of operator input for 10 s on the real host: the
// `kesto-host run` binary paired against the tests' control plane, serving
// an Xvfb desktop to headless Chromium, all inside the browser harness's
// network namespace (the program runs itself again there). The page takes
// full control, sends one marker move, idles 2 s, then sends 10 pointer
// moves each millisecond for 10 s on "zel-ctl", each to a new pixel. What
// was served is counted on the X server: an input-only window over the
// whole screen counts its MotionNotify events, and the pointer's final
// place is read back. The host's CPU comes from /proc/<pid>/stat (10 ms
// ticks), over the burst and over the 2 s of the active session at rest
// before it; the anchor is bench-input's same burst into a counting port.
// Beside them: whether the session ended and the host logged EventBacklog,
// the datagrams the namespace dropped for a full receive buffer, the
// longest pause between two motions on X, and the most the page's channel
// held unsent.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "browser_harness.hpp"
#include "operator_page.hpp"
#include "host_session.hpp"
#include "required_peers.hpp"
#include "test_control_plane.hpp"
#include "x_server.hpp"
#include "zel/proto/base64url.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kesto::host::test;
namespace proto = zel::proto;
namespace rtc_test = zel::rtc::test;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kPerMs = 10;
constexpr int kBurstMs = 10000;
constexpr int kBurst = kPerMs * kBurstMs;

// Pixel of the burst's n-th move (from 0): along the rows, a new one each
// time, never the marker's corner.
constexpr std::pair<int, int> burst_pixel(int n) { return {n % kWidth, (n / kWidth) % kHeight}; }

// The marker at the last pixel, 2 s of quiet, then the paced burst; posts
// "<sent> <send ms> <largest bufferedAmount> <ctl state>".
std::string burst_page() {
    return rtc_test::browser_page(kOperatorSetup, fmt::format(R"(
    let decoded = 0;
    for (let i = 0; i < 3000 && decoded === 0; ++i) {{ await sleep(10); decoded = await decodedNow(); }}
    for (let i = 0; i < 600 && ctl.readyState !== 'open'; ++i) await sleep(50);
    const W = {0}, H = {1}, perMs = {2}, total = {3};
    const move = (seq, px, py) => '{{"t":"m","seq":' + seq + ',"x":' + px / (W - 1) + ',"y":' + py / (H - 1) + '}}';
    ctl.send(move(1, W - 1, H - 1));
    await sleep(2000);
    let sent = 0, buffered = 0;
    const t0 = performance.now();
    while (sent < total && ctl.readyState === 'open') {{
      const due = Math.min(total, Math.floor((performance.now() - t0) * perMs));
      for (; sent < due; ++sent) ctl.send(move(sent + 2, sent % W, Math.floor(sent / W) % H));
      buffered = Math.max(buffered, ctl.bufferedAmount);
      await sleep(1);
    }}
    const ms = performance.now() - t0;
    for (let i = 0; i < 200 && ctl.bufferedAmount > 0; ++i) await sleep(10);
    result = sent + ' ' + Math.round(ms) + ' ' + buffered + ' ' + ctl.readyState;)",
                                                            kWidth, kHeight, kPerMs, kBurst));
}

// CPU seconds (user + system) of a process, all its threads.
double process_cpu(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i)  // state .. cmajflt: fields 3 to 13
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A counter of the Udp line of /proc/<pid>/net/snmp: the counts of the
// network namespace the process runs in.
std::uint64_t udp_counter(pid_t pid, std::string_view name) {
    std::ifstream in(fmt::format("/proc/{}/net/snmp", pid));
    std::string names, values;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Udp: "))
            continue;
        if (names.empty())
            names = line;
        else
            values = line;
    }
    std::istringstream n(names), v(values);
    for (std::string key, value; n >> key && v >> value;)
        if (key == name)
            return std::stoull(value);
    return 0;
}

// Datagrams dropped on the UDP sockets that the process holds: the last
// column of /proc/<pid>/net/udp, for the inodes among its descriptors.
std::uint64_t own_udp_drops(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        const std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
        if (link.starts_with("socket:["))
            inodes.insert(link.substr(8, link.size() - 9));
    }
    std::uint64_t drops = 0;
    std::ifstream in(fmt::format("/proc/{}/net/udp", pid));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> cols{std::istream_iterator<std::string>(f), {}};
        if (cols.size() >= 13 && inodes.contains(cols[9]))
            drops += std::stoull(cols.back());
    }
    return drops;
}

// An input-only window over the whole screen that counts the pointer's
// motion over it, on a thread of its own; the first two motions (the marker
// and the burst's first) are stamped with the time and the host's CPU.
class MotionCounter {
  public:
    struct Stamp {
        Clock::time_point at;
        double cpu = 0;
        double x_cpu = 0;  // the X server's
    };

    MotionCounter(const std::string& display, pid_t host, pid_t x) : host_(host), x_(x) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_))
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_POINTER_MOTION};
        xcb_create_window(c_, 0, window_, root_, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(c_, window_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        ok_ = true;
        thread_ = std::jthread([this] { run(); });
    }
    ~MotionCounter() {
        if (thread_.joinable()) {
            // A client message to ourselves wakes the reading thread.
            stop_ = true;
            xcb_client_message_event_t wake{};
            wake.response_type = XCB_CLIENT_MESSAGE;
            wake.format = 32;
            wake.window = window_;
            xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&wake));
            xcb_flush(c_);
            thread_.join();
        }
        if (c_)
            xcb_disconnect(c_);
    }
    bool ok() const { return ok_; }
    std::uint64_t count() const { return count_; }
    std::optional<Stamp> stamp(int i) const {
        std::lock_guard lock(mutex_);
        return stamps_[i];
    }
    std::optional<Stamp> last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // The longest time between two motions, the marker's idle wait aside.
    Clock::duration longest_gap() const {
        std::lock_guard lock(mutex_);
        return longest_gap_;
    }

  private:
    void run() {
        while (!stop_) {
            xcb_generic_event_t* e = xcb_wait_for_event(c_);
            if (!e)
                return;
            if ((e->response_type & 0x7F) == XCB_MOTION_NOTIFY) {
                const auto n = count_.fetch_add(1);
                const auto now = Clock::now();
                std::lock_guard lock(mutex_);
                if (n < 2)
                    stamps_[n] = Stamp{now, process_cpu(host_), process_cpu(x_)};
                if (n >= 2)
                    longest_gap_ = std::max(longest_gap_, now - last_->at);
                last_ = Stamp{now, 0};
            }
            std::free(e);
        }
    }

    pid_t host_;
    pid_t x_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_ = false;
    std::atomic<std::uint64_t> count_ = 0;
    mutable std::mutex mutex_;
    std::optional<Stamp> stamps_[2];
    std::optional<Stamp> last_;
    Clock::duration longest_gap_{};
    std::jthread thread_;
};

// Xvfb, the plane, the binary paired against it and `kesto-host run` on the
// relay, as the end-to-end tests set them up.
struct RealHost {
    std::filesystem::path root;
    std::unique_ptr<zel::testsupport::XServer> x;
    std::unique_ptr<zel::testsupport::TestControlPlane> plane;
    std::shared_ptr<const kesto::host::DeviceIdentity> device;
    std::unique_ptr<HostChild> host;
    std::unique_ptr<OperatorSide> op;
    std::string failure;

    RealHost() {
        root = std::filesystem::temp_directory_path() / ("kesto-burst-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        zel::testsupport::write_text_file(root / "ca.pem", pki().ca_pem);
        zel::testsupport::XServer::Options xo;
        xo.width = kWidth;
        xo.height = kHeight;
        auto started = zel::testsupport::XServer::start(xo);
        if (!started) {
            failure = started.error();
            return;
        }
        x = std::move(*started);
        // Something on the screen for the first frame.
        if (auto xc = zel::testsupport::XClient::connect(x->display())) {
            xc->fill(0, 0, kWidth, kHeight, 0x202020);
            xc->fill(400, 40, 200, 160, 0xE02020);
            xc->sync();
        }

        plane = std::make_unique<zel::testsupport::TestControlPlane>(pki());
        const std::string signaling_url = plane->signaling().url();
        const std::string audience =
            signaling_url.substr(0, signaling_url.find('/', 6)).replace(0, 3, "https");
        zel::testsupport::write_text_file(
            root / "host.json",
            zel::testsupport::host_config_for(*plane, (root / "data").string(), rtc_test::kNamespaceHost));
        const std::vector<std::string> env = {"SSL_CERT_FILE=" + (root / "ca.pem").string(),
                                              "XDG_DATA_HOME=" + (root / "account").string(),
                                              "DISPLAY=" + x->display()};
        const std::string config = (root / "host.json").string();
        ::setenv("XDG_DATA_HOME", (root / "account").c_str(), 1);
        pair_with_the_binary(*plane, config, env);
        if (::testing::Test::HasFailure()) {
            failure = "pairing failed";
            return;
        }
        auto loaded = kesto::host::load_device_identity(root / "data");
        if (!loaded || !*loaded) {
            failure = "no device identity after pairing";
            return;
        }
        device = *loaded;
        host = std::make_unique<HostChild>(KESTO_HOST_BIN,
                                           std::vector<std::string>{"--config", config, "run"}, env);
        if (!host->wait_err("Host em execução; Ctrl+C encerra", 60s) ||
            !plane->signaling().wait_connections(1, 60s)) {
            failure = "host not running: " + host->err();
            return;
        }
        op = std::make_unique<OperatorSide>(*plane, *device, audience);
    }
    ~RealHost() {
        op.reset();
        host.reset();
        plane.reset();
        std::filesystem::remove_all(root);
    }
    bool journal_ended(const proto::SessionId& id) const {
        std::ifstream audit(root / "data" / "audit.log");
        for (std::string line; std::getline(audit, line);)
            if (line.starts_with("{\"event\":\"SessionEnded") && line.find(id.text()) != std::string::npos)
                return true;
        return false;
    }
};

void BM_RealHostBurst10kPerSecondFor10s(benchmark::State& state) {
    RealHost real;
    if (!real.failure.empty()) {
        state.SkipWithError(real.failure.c_str());
        return;
    }
    MotionCounter counter(real.x->display(), real.host->pid(), real.x->pid());
    if (!counter.ok()) {
        state.SkipWithError("no X connection for the counter");
        return;
    }
    const proto::SessionId id(b16(1));
    const std::uint64_t drops_before = udp_counter(real.host->pid(), "RcvbufErrors");
    for (auto _ : state) {
        if (!real.op->request_and_authorize(id) ||
            !real.host->wait_out("Permitir? [s] tudo / [v] só visualizar / [N] recusar: ", 60s)) {
            state.SkipWithError(("no consent prompt: " + real.host->err()).c_str());
            return;
        }
        real.host->type("s\n");
        if (!real.op->expect<proto::Consent>(id)) {
            state.SkipWithError("no consent");
            return;
        }
        rtc_test::TestSockets sockets;
        rtc_test::Chromium browser(sockets.url);
        if (!sockets.ok() || !browser.running()) {
            state.SkipWithError("no browser");
            return;
        }
        auto page = serve_page(sockets, [&](std::string sdp) { return real.op->offer(id, std::move(sdp)); },
                               burst_page());
        if (!page.failure.empty() || !page.result) {
            state.SkipWithError(("page: " + page.failure + " " + real.host->err()).c_str());
            return;
        }
        // What reached X goes on arriving after the page is done: until
        // everything sent was seen, or a second without a new motion.
        std::istringstream result(*page.result);
        std::uint64_t sent = 0, send_ms = 0, buffered = 0;
        std::string ctl_state;
        result >> sent >> send_ms >> buffered >> ctl_state;
        for (std::uint64_t seen = counter.count(), quiet = 0; quiet < 10 && seen < sent + 1; ++quiet) {
            std::this_thread::sleep_for(100ms);
            if (counter.count() != seen) {
                seen = counter.count();
                quiet = 0;
            }
        }
        const double cpu_end = process_cpu(real.host->pid());
        const double x_cpu_end = process_cpu(real.x->pid());
        const std::uint64_t drops_end = udp_counter(real.host->pid(), "RcvbufErrors");
        const std::uint64_t host_drops = own_udp_drops(real.host->pid());
        const auto marker = counter.stamp(0);
        const auto first = counter.stamp(1);
        const auto last = counter.last();
        const bool ended = real.journal_ended(id);
        const bool backlog = real.host->err().find("EventBacklog") != std::string::npos;

        const auto [want_x, want_y] = burst_pixel(static_cast<int>(sent) - 1);
        const auto [at_x, at_y] = [&] {
            auto xc = zel::testsupport::XClient::connect(real.x->display());
            return xc ? pointer(xc->get(), xc->root()) : std::pair{-1, -1};
        }();

        const std::uint64_t served = counter.count() > 0 ? counter.count() - 1 : 0;
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["served"] = static_cast<double>(served);
        state.counters["served_ratio"] = sent ? static_cast<double>(served) / static_cast<double>(sent) : 0;
        state.counters["final_pointer_right"] = at_x == want_x && at_y == want_y ? 1 : 0;
        state.counters["send_s"] = static_cast<double>(send_ms) / 1000.0;
        state.counters["max_buffered_bytes"] = static_cast<double>(buffered);
        state.counters["udp_rcvbuf_drops"] = static_cast<double>(drops_end - drops_before);
        // Of the host's sockets still open: none once its session is gone.
        state.counters["host_socket_drops"] = static_cast<double>(host_drops);
        state.counters["session_ended"] = ended ? 1 : 0;
        state.counters["event_backlog"] = backlog ? 1 : 0;
        if (marker && first && last) {
            const double idle_wall = std::chrono::duration<double>(first->at - marker->at).count();
            const double idle_cores = (first->cpu - marker->cpu) / idle_wall;
            const double wall = std::chrono::duration<double>(last->at - first->at).count();
            const double cpu = cpu_end - first->cpu;
            state.counters["serve_s"] = wall;
            state.counters["host_idle_cores"] = idle_cores;
            state.counters["host_cores"] = cpu / wall;
            state.counters["x_server_cores"] = (x_cpu_end - first->x_cpu) / wall;
            state.counters["longest_motion_gap_ms"] =
                std::chrono::duration<double, std::milli>(counter.longest_gap()).count();
            state.counters["host_cpu_us_per_msg"] = served ? cpu / static_cast<double>(served) * 1e6 : 0;
        }
        std::fprintf(stderr,
                     "sent %llu, served %llu, pointer at (%d, %d) for (%d, %d), ctl %s, "
                     "session ended %d, EventBacklog %d, %llu datagrams dropped\n",
                     static_cast<unsigned long long>(sent), static_cast<unsigned long long>(served), at_x,
                     at_y, want_x, want_y, ctl_state.c_str(), ended, backlog,
                     static_cast<unsigned long long>(drops_end - drops_before));
        if (!ended)
            real.op->end(id);
    }
    for (int i = 0; i < 200 && !real.journal_ended(id); ++i)
        std::this_thread::sleep_for(50ms);
    if (const char* keep = std::getenv("ZEL_BURST_HOST_LOG"))
        std::ofstream(keep) << real.host->err();
    real.host->signal(SIGINT);
    real.host->wait_exit(60s);
}
BENCHMARK(BM_RealHostBurst10kPerSecondFor10s)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (!rtc_test::in_namespace()) {
        for (const auto& missing : {zel::test::missing_program("chromium"), zel::test::missing_program("Xvfb"),
                                    zel::test::missing_program("unshare"), zel::test::missing_program("ip"),
                                    zel::test::missing_user_namespaces()}) {
            if (missing) {
                std::fprintf(stderr, "bench-input-host: %s\n", missing->c_str());
                return 1;
            }
        }
        std::string args;
        for (int i = 1; i < argc; ++i)
            args += fmt::format(" \"{}\"", argv[i]);
        const int status = rtc_test::run_self_in_namespace(args);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
