// The road of one video frame on a 1920x1080 Xvfb desktop: from the change
// on the screen (the drawing request done, so the server has raised its
// damage) to the last RTP packet of its access unit handed to a UDP socket.
//
//   BM_Road    the product's road: the capture thread of a LocalDesktop,
//              its two-slot queue, the frame stream; then packetising, SRTP
//              and sendto on the consumer's side, as the transport does.
//   BM_Stages  the same changes through the same stages called one after
//              the other on one thread, each timed: grab, conversion and
//              encoding (the encoder converts), packetising with SRTP,
//              sendto. Their sum is the anchor of BM_Road.
//
// Two kinds of change, one X request each: typing (a glyph-sized block) and
// scrolling (the whole screen, copied from a tall picture one step further
// each frame). Changes come at 30 frames/s in the road. Counters: median
// and p99 in milliseconds, the longest wait of a unit in the queue, the
// process's CPU time per frame, the units dropped.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/local_desktop.hpp"
#include "x_server.hpp"
#include "zel/capture/auto_capturer.hpp"
#include "zel/encode/access_unit.hpp"
#include "zel/encode/h264_encoder.hpp"
#include "zel/encode/yuv.hpp"
#include "zel/rtc/dtls.hpp"
#include "zel/rtc/rtp_h264.hpp"
#include "zel/rtc/srtp.hpp"

namespace {

using namespace zel;
namespace host = kesto::host;
using Clock = std::chrono::steady_clock;
constexpr std::uint16_t W = 1920, H = 1080;
constexpr std::uint32_t kBitrate = 4'000'000;
constexpr float kFps = 30.0f;
constexpr auto kInterval = std::chrono::microseconds(1'000'000 / 30);
constexpr int kFrames = 300;
constexpr int kWarmup = 10;

testsupport::XServer* g_server = nullptr;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto sec = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The screen's changes: a 1920x2160 picture in a pixmap, shown on the root
// window one request at a time.
class Changes {
  public:
    explicit Changes(const std::string& display) : client_(std::move(*testsupport::XClient::connect(display))) {
        xcb_connection_t* c = client_.get();
        pixmap_ = xcb_generate_id(c);
        gc_ = xcb_generate_id(c);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_create_pixmap(c, screen->root_depth, pixmap_, client_.root(), W, 2 * H);
        std::uint32_t no_exposures = 0;
        xcb_create_gc(c, gc_, client_.root(), XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
        // Busy pictures, so that nothing compresses to nothing: text-like
        // stripes over a gradient, twice with different seeds.
        std::vector<std::uint8_t> px(std::size_t{4} * W * H);
        for (std::uint32_t half = 0; half < 2; ++half) {
            for (std::uint32_t y = 0; y < H; ++y)
                for (std::uint32_t x = 0; x < W; ++x) {
                    auto* p = px.data() + (std::size_t{y} * W + x) * 4;
                    const bool ink = ((x / 3 + y / 5 + half) % 7 == 0) && (y % 24 < 16);
                    p[0] = ink ? 20 : static_cast<std::uint8_t>(200 + (x >> 6));
                    p[1] = ink ? 20 : static_cast<std::uint8_t>(210 + (y >> 7));
                    p[2] = ink ? static_cast<std::uint8_t>(40 + half * 100) : 230;
                    p[3] = 0;
                }
            client_.put_bgrx(0, 0, W, H, px.data());
            xcb_copy_area(c, client_.root(), pixmap_, gc_, 0, 0, 0,
                          static_cast<std::int16_t>(half * H), W, H);
        }
        client_.sync();
    }

    // One change, done by the server when this returns.
    void step(bool scroll) {
        ++n_;
        xcb_connection_t* c = client_.get();
        if (scroll) {
            const auto y = static_cast<std::int16_t>((n_ * 8) % H);
            xcb_copy_area(c, pixmap_, client_.root(), gc_, 0, y, 0, 0, W, H);
        } else {
            // The next "character" of a line of text.
            const int col = n_ % 120, row = (n_ / 120) % 40;
            xcb_copy_area(c, pixmap_, client_.root(), gc_, static_cast<std::int16_t>(16 * (n_ % 7)),
                          static_cast<std::int16_t>(H + 24 * (n_ % 5)),
                          static_cast<std::int16_t>(16 * col), static_cast<std::int16_t>(24 * row + 40),
                          16, 24);
        }
        client_.sync();
    }

  private:
    testsupport::XClient client_;
    xcb_pixmap_t pixmap_ = 0;
    xcb_gcontext_t gc_ = 0;
    int n_ = 0;
};

// Packetising, SRTP and the socket: what the transport does with a unit.
class Sender {
  public:
    Sender() : packetizer_(rtc::H264PacketizerConfig{0x11223344, 1, 7, 96, 1184}) {
        rtc::SrtpKeys k;
        k.profile = rtc::SrtpProfile::AeadAes128Gcm;
        const std::size_t n = rtc::srtp_key_length(k.profile) + rtc::srtp_salt_length(k.profile);
        for (std::size_t i = 0; i < n; ++i) {
            k.local.push_back(static_cast<std::uint8_t>(i * 7 + 1));
            k.remote.push_back(static_cast<std::uint8_t>(i * 11 + 3));
        }
        srtp_.emplace(std::move(*rtc::SrtpSession::create(k)));
        sink_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        source_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int big = 1 << 24;
        ::setsockopt(sink_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::bind(sink_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof to_;
        ::getsockname(sink_, reinterpret_cast<sockaddr*>(&to_), &len);
    }
    ~Sender() {
        ::close(sink_);
        ::close(source_);
    }

    // Returns when the last packet has been handed to the socket; the time
    // spent packetising and protecting goes to `protect`.
    void send(const agent_core::AccessUnit& unit, Clock::duration& protect) {
        const auto t0 = Clock::now();
        packets_.clear();
        packetizer_.packetize(unit.data, unit.pts_90khz, packets_);
        for (auto& p : packets_)
            if (!srtp_->protect_rtp(p))
                std::abort();
        protect += Clock::now() - t0;
        for (const auto& p : packets_)
            (void)::sendto(source_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                           sizeof to_);
        drain();
    }

  private:
    // The far side reads, so that the socket's buffer never refuses.
    void drain() {
        std::uint8_t buffer[2048];
        while (::recv(sink_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    rtc::H264Packetizer packetizer_;
    std::optional<rtc::SrtpSession> srtp_;
    std::vector<std::vector<std::uint8_t>> packets_;
    int sink_ = -1, source_ = -1;
    sockaddr_in to_{};
};

const char* kind_name(bool scroll) {
    return scroll ? "scroll" : "typing";
}

void BM_Stages(benchmark::State& state) {
    const bool scroll = state.range(0) != 0;
    Changes changes(g_server->display());
    auto capturer = capture::AutoCapturer::for_monitor(0);
    auto encoder = encode::H264Encoder::create(kBitrate, kFps);
    if (!capturer || !encoder) {
        state.SkipWithError("capture or encoder");
        return;
    }
    encode::YuvWorkers workers(encoder->conversion_threads());
    std::vector<std::uint8_t> i420;
    Sender sender;
    const std::uint32_t wait = host::capture_wait_ms(kFps);
    std::vector<double> grab, convert, code, protect, send, total;
    int frame = 0;
    double cpu0 = 0;
    const auto t_start = Clock::now();
    for (auto _ : state) {
        changes.step(scroll);
        const auto t0 = Clock::now();
        const capture::CapturedFrame* f = nullptr;
        while (f == nullptr) {
            auto r = capturer->next_frame(wait);
            if (!r) {
                state.SkipWithError("capture");
                return;
            }
            f = *r;
        }
        const auto t1 = Clock::now();
        auto data = encoder->encode({f->data, f->width, f->height, f->stride});
        const auto t2 = Clock::now();
        if (!data) {
            state.SkipWithError("encode");
            return;
        }
        agent_core::AccessUnit unit{std::move(*data),
                                    encode::pts_90khz_from_elapsed(t2 - t_start), false};
        Clock::duration protect_time{};
        sender.send(unit, protect_time);
        const auto t3 = Clock::now();
        // The conversion alone, for its share of the encoder's time; not
        // part of the sum (the encoder converts).
        const auto c0 = Clock::now();
        (void)encode::bgra_to_i420({f->data, f->width, f->height, f->stride}, W, H, workers, i420);
        const auto c1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
        if (frame++ < kWarmup) {
            cpu0 = cpu_seconds();
            continue;
        }
        grab.push_back(ms(t1 - t0));
        code.push_back(ms(t2 - t1));
        convert.push_back(ms(c1 - c0));
        protect.push_back(ms(protect_time));
        send.push_back(ms(t3 - t2 - protect_time));
        total.push_back(ms(t3 - t0));
    }
    state.SetLabel(kind_name(scroll));
    auto median = [](const std::vector<double>& v) { return percentile(v, 0.5); };
    state.counters["grab_ms"] = median(grab);
    state.counters["encode_ms"] = median(code);
    state.counters["of_which_conversion_ms"] = median(convert);
    state.counters["packetise_srtp_ms"] = median(protect);
    state.counters["sendto_ms"] = median(send);
    state.counters["sum_median_ms"] = median(total);
    state.counters["sum_p99_ms"] = percentile(total, 0.99);
    // Includes the conversion run a second time on its own.
    state.counters["cpu_ms_per_frame"] =
        total.empty() ? 0 : (cpu_seconds() - cpu0) * 1000 / static_cast<double>(total.size());
}

void BM_Road(benchmark::State& state) {
    const bool scroll = state.range(0) != 0;
    Changes changes(g_server->display());

    // When each unit entered the queue, by its timestamp.
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, Clock::time_point>> offered;
    std::atomic<int> dropped = 0;
    host::CaptureSources sources = host::CaptureSources::system();
    sources.on_offer = [&](const host::OfferedUnit& o) {
        if (o.offer == host::FrameQueue::Offer::Full)
            ++dropped;
        std::lock_guard lock(mutex);
        offered.emplace_back(o.pts_90khz, Clock::now());
    };
    host::LocalDesktop desktop(0, kBitrate, kFps, std::move(sources));
    auto stream = desktop.start_capture();
    if (!stream) {
        state.SkipWithError(stream.error().text.c_str());
        return;
    }
    Sender sender;
    auto take = [&](Clock::time_point& out) -> std::optional<agent_core::AccessUnit> {
        for (int idle = 0; idle < 25; ++idle) {
            auto r = (*stream)->next_frame({});
            if (!r)
                return std::nullopt;
            if (*r) {
                out = Clock::now();
                return std::move(**r);
            }
        }
        return std::nullopt;
    };
    {
        // The first picture of the stream (an IDR) before any change.
        Clock::time_point t;
        if (auto u = take(t)) {
            Clock::duration p{};
            sender.send(*u, p);
        }
    }

    std::vector<double> road, queue_wait;
    int frame = 0;
    int extra = 0;
    auto tick = Clock::now();
    double cpu0 = 0;
    for (auto _ : state) {
        tick += kInterval;
        std::this_thread::sleep_until(tick);
        {
            // A change that the capture took in two pictures left a second
            // unit: sent too, untimed, so that it does not count against
            // this change.
            std::stop_source now;
            now.request_stop();
            for (;;) {
                auto r = (*stream)->next_frame(now.get_token());
                if (!r || !*r)
                    break;
                ++extra;
                Clock::duration p{};
                sender.send(**r, p);
            }
        }
        changes.step(scroll);
        const auto t0 = Clock::now();
        Clock::time_point out;
        auto unit = take(out);
        if (!unit) {
            state.SkipWithError("no unit for a change");
            return;
        }
        Clock::duration p{};
        sender.send(*unit, p);
        const auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        Clock::time_point in = out;
        {
            std::lock_guard lock(mutex);
            for (const auto& [pts, when] : offered)
                if (pts == unit->pts_90khz)
                    in = when;
            offered.clear();
        }
        if (frame++ < kWarmup) {
            cpu0 = cpu_seconds();
            continue;
        }
        road.push_back(ms(t1 - t0));
        queue_wait.push_back(ms(out - in));
    }
    const double frames = static_cast<double>(road.size());
    state.SetLabel(kind_name(scroll));
    state.counters["road_median_ms"] = percentile(road, 0.5);
    state.counters["road_p99_ms"] = percentile(road, 0.99);
    state.counters["queue_wait_max_ms"] =
        queue_wait.empty() ? 0 : *std::max_element(queue_wait.begin(), queue_wait.end());
    state.counters["cpu_ms_per_frame"] = frames > 0 ? (cpu_seconds() - cpu0) * 1000 / frames : 0;
    state.counters["dropped"] = dropped.load();
    state.counters["extra_units"] = extra;
}

BENCHMARK(BM_Stages)->Arg(0)->Arg(1)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road)->Arg(0)->Arg(1)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    testsupport::XServer::Options o;
    o.width = W;
    o.height = H;
    auto server = testsupport::XServer::start(o);
    if (!server) {
        fmt::print(stderr, "bench-road: {}\n", server.error());
        return 1;
    }
    ::setenv("DISPLAY", (*server)->display().c_str(), 1);
    g_server = server->get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
