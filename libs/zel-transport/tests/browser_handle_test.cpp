// Real headless Chromium against a real transport handle: the page offers a
// recvonly video transceiver and the two data channels, the handle answers,
// is bound to the fingerprint of the browser's offer, sends H.264 access
// units, and takes what the browser sends on each channel. The network is
// the harness's namespace; every wait is on a condition with a long deadline.

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_harness.hpp"
#include "h264_codec.hpp"
#include "zel/transport/fingerprint.hpp"
#include "zel/transport/handle.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The page sends one message on each channel as it opens (the accent as an
// escape: the harness serves the page without a charset), and reports
// "<ice state> <channels open> <frames decoded>" once both are open and it
// decoded frames, or at its own deadline.
const std::string kPage = rtc::test::browser_page(R"(
  pc.addTransceiver('video', {direction: 'recvonly'});
  let open = 0;
  for (const dc of [pc.createDataChannel('zel-ctl'), pc.createDataChannel('zel-bulk')]) {
    dc.onopen = () => { ++open; dc.send('ol\u00e1 do navegador em ' + dc.label); };
  })",
                                                  R"(
    let decoded = 0;
    for (let i = 0; i < 240; ++i) {
      await new Promise(r => setTimeout(r, 250));
      (await pc.getStats()).forEach(s => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded || 0;
      });
      if (open === 2 && decoded > 10) break;
    }
    result = pc.iceConnectionState + ' ' + open + ' ' + decoded;)");

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(TransportBrowser, ChromiumDecodesVideoAndTalksOnBothChannelsThroughTheHandle) {
    if (!rtc::test::inside_test_namespace()) {
        return;
    }
    rtc::test::TestSockets sockets;  // its listener serves the page; the handle has its own UDP
    ASSERT_TRUE(sockets.ok());
    asio::io_context io;
    TransportConfig config;
    config.local_addrs = {*rtc::IpAddr::parse(rtc::test::kNamespaceHost)};
    auto spawned = TransportHandle::spawn(io.get_executor(), config);
    ASSERT_TRUE(spawned) << to_text(spawned.error());
    auto handle = std::move(*spawned);
    rtc::test::Chromium browser(sockets.url);
    ASSERT_TRUE(browser.running());

    std::optional<std::string> report;
    std::optional<Fingerprint> offered;  // read from the browser's offer ourselves
    std::optional<Fingerprint> bound_to;
    bool bound = false;
    bool keyframe_asked = false;
    std::set<ChannelKind> opened;
    std::map<ChannelKind, std::vector<std::string>> received;
    std::vector<std::string> failures;
    std::optional<CloseReason> ended;
    std::uint64_t units_sent = 0;
    const auto done = [&] {
        return report && !received[ChannelKind::Control].empty() &&
               !received[ChannelKind::Bulk].empty();
    };

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (auto next = co_await handle->next_event()) {
            if (std::holds_alternative<event::Bound>(*next)) {
                bound = true;
            } else if (std::holds_alternative<event::KeyframeRequested>(*next)) {
                keyframe_asked = true;
            } else if (auto* open = std::get_if<event::ChannelOpen>(&*next)) {
                opened.insert(open->kind);
            } else if (auto* data = std::get_if<event::ChannelData>(&*next)) {
                received[data->kind].push_back(text(data->data));
            } else if (auto* end = std::get_if<event::Ended>(&*next)) {
                ended = end->reason;
            }
        }
    }, asio::detached);

    // Serves the page and its offer, and writes a frame every 33 ms once bound.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        rtc::test::TestEncoder encoder(320, 180, 500000);
        asio::steady_timer timer(io);
        const auto deadline = rtc::test::WallClock::now() + 90s;
        int frame = 0;
        auto next_frame = rtc::test::WallClock::now();
        while (!done() && !ended && rtc::test::WallClock::now() < deadline) {
            pollfd p{sockets.listener, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                int conn = accept(sockets.listener, nullptr, nullptr);
                if (auto req = rtc::test::read_request(conn)) {
                    if (req->method == "GET") {
                        rtc::test::reply(conn, "text/html", kPage);
                    } else if (req->path == "/offer") {
                        auto theirs = check_remote_fingerprints(req->body);
                        if (theirs)
                            offered = *theirs;
                        std::string sdp = req->body;
                        auto answer = co_await handle->accept_offer(std::move(sdp));
                        auto remote = co_await handle->remote_fingerprint();
                        if (!answer) {
                            failures.push_back("accept_offer: " + to_text(answer.error()));
                        } else if (!remote || !*remote) {
                            failures.push_back("no remote fingerprint after the offer");
                        } else {
                            bound_to = **remote;
                            auto bind = co_await handle->bind_fingerprint(**remote);
                            if (!bind)
                                failures.push_back("bind_fingerprint: " + to_text(bind.error()));
                        }
                        rtc::test::reply(conn, "application/sdp", answer ? *answer : "");
                    } else if (req->path == "/result") {
                        report = req->body;
                        rtc::test::reply(conn, "text/plain", "");
                    }
                }
                if (conn >= 0)
                    close(conn);
            }
            if (bound && rtc::test::WallClock::now() >= next_frame) {
                auto unit = encoder.encode(frame, keyframe_asked || frame == 0);
                keyframe_asked = false;
                if (!unit.empty()) {
                    auto sent = co_await handle->send_video(static_cast<std::uint64_t>(frame) * 3000, unit);
                    if (sent)
                        ++units_sent;
                    else if (sent.error().kind != TransportError::Kind::Busy)
                        failures.push_back("send_video: " + to_text(sent.error()));
                }
                ++frame;
                next_frame += 33ms;
            }
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_await handle->close();
    }, asio::detached);

    io.run_for(150s);
    EXPECT_TRUE(io.stopped()) << "a task of the transport outlived its close";

    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_TRUE(report) << "the browser never reported";
    RecordProperty("browser", *report);
    ASSERT_TRUE(offered);
    EXPECT_EQ(bound_to, offered);
    EXPECT_TRUE(bound);
    EXPECT_GT(units_sent, 0u);
    // "<ice state> <channels open> <frames decoded>"
    std::istringstream in(*report);
    std::string state;
    int open = 0;
    int decoded = 0;
    in >> state >> open >> decoded;
    EXPECT_TRUE(state == "connected" || state == "completed") << *report;
    EXPECT_EQ(open, 2) << *report;
    EXPECT_GT(decoded, 0) << *report;
    EXPECT_EQ(opened, (std::set<ChannelKind>{ChannelKind::Control, ChannelKind::Bulk}));
    ASSERT_FALSE(received[ChannelKind::Control].empty());
    ASSERT_FALSE(received[ChannelKind::Bulk].empty());
    EXPECT_EQ(received[ChannelKind::Control][0], "olá do navegador em zel-ctl");
    EXPECT_EQ(received[ChannelKind::Bulk][0], "olá do navegador em zel-bulk");
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, CloseReason::local()) << debug_text(*ended);
}

// One page runs its sessions one after another: each a new peer connection
// with both channels; the even ones close their RTCPeerConnection first,
// the odd ones wait for the host to close and then close too.
std::string sessions_page(int sessions) {
    return R"(<!doctype html><html><body><script>
(async () => {
  const post = async (path, body) => (await fetch(path, {method: 'POST', body})).text();
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  try {
    for (let i = 0; i < )" +
           std::to_string(sessions) + R"(; ++i) {
      const pc = new RTCPeerConnection({iceServers: []});
      const channels = [pc.createDataChannel('zel-ctl'), pc.createDataChannel('zel-bulk')];
      const opened = Promise.all(channels.map(dc => new Promise(r => dc.onopen = r)));
      const closed = Promise.all(channels.map(dc => new Promise(r => dc.onclose = r)));
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise(r => { if (pc.iceGatheringState === 'complete') r();
        pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
        setTimeout(r, 3000); });
      const answer = await post('/offer', pc.localDescription.sdp);
      await pc.setRemoteDescription({type: 'answer', sdp: answer});
      if (!await Promise.race([opened.then(() => true), sleep(10000).then(() => false)]))
        throw 'session ' + i + ' never opened both channels';
      if (i % 2 === 0) {
        pc.close();
        await post('/peer-closed', '' + i);
      } else {
        await post('/host-close', '' + i);
        await Promise.race([closed, sleep(5000)]);
        pc.close();
      }
    }
    await post('/result', 'done');
  } catch (e) { await post('/result', 'error ' + e); }
})();
</script></body></html>)";
}

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (auto* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// UDP sockets of this process: its socket descriptors that the kernel lists
// as UDP (the namespace's list also holds the browser's).
std::size_t udp_sockets() {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i)
                ;
            if (fields)
                inodes.insert(field);
        }
    }
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (auto* e = readdir(d)) {
            char target[128] = {};
            auto path = std::string("/proc/self/fd/") + e->d_name;
            auto len = readlink(path.c_str(), target, sizeof target - 1);
            std::string_view t(target, len > 0 ? static_cast<std::size_t>(len) : 0);
            if (t.starts_with("socket:[") && t.ends_with("]") &&
                inodes.contains(std::string(t.substr(8, t.size() - 9))))
                ++n;
        }
        closedir(d);
    }
    return n;
}

struct Resources {
    std::size_t fds = entries("/proc/self/fd");
    std::size_t threads = entries("/proc/self/task");
    std::size_t udp = udp_sockets();
    bool operator==(const Resources&) const = default;
};

// 50 sessions end with the browser closing first and 50 with the host
// closing first, all on one page. A browser's close ends its driver with
// Remote (the ICE watchdog would say Failed, 15 s later); the host's close
// ends it with Local; and afterwards the process holds exactly the
// descriptors, threads and UDP sockets it held before the first session.
TEST(TransportBrowser, SessionsEndedByEitherSideLeaveNothingBehind) {
    if (!rtc::test::inside_test_namespace()) {
        return;
    }
    constexpr int kSessions = 100;
    rtc::test::TestSockets sockets;
    ASSERT_TRUE(sockets.ok());
    asio::io_context io;
    struct Session {
        std::unique_ptr<TransportHandle> handle;
        bool peer_first = false;
        bool pumped = false;  // Ended taken, or the stream over
        std::optional<CloseReason> ended;
    };
    std::vector<std::unique_ptr<Session>> sessions;
    std::optional<std::string> report;
    std::vector<std::string> failures;
    std::optional<Resources> before;
    std::optional<Resources> after;
    std::size_t peak_udp = 0;
    bool finished = false;

    const auto pump = [&](Session& s) -> asio::awaitable<void> {
        while (auto next = co_await s.handle->next_event()) {
            if (auto* end = std::get_if<event::Ended>(&*next)) {
                s.ended = end->reason;
                break;
            }
        }
        s.pumped = true;
    };
    // Handles whose driver has ended are dropped, as the session does.
    const auto sweep = [&] {
        for (auto& s : sessions)
            if (s->pumped && s->handle)
                s->handle.reset();
    };

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io);
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);  // the reactor exists from here on
            before = Resources{};
            rtc::test::Chromium browser(sockets.url);
            if (!browser.running()) {
                failures.push_back("chromium did not start");
                co_return;
            }
            const auto deadline = rtc::test::WallClock::now() + 150s;
            while (!report && rtc::test::WallClock::now() < deadline) {
                sweep();
                pollfd p{sockets.listener, POLLIN, 0};
                if (poll(&p, 1, 0) > 0) {
                    int conn = accept(sockets.listener, nullptr, nullptr);
                    if (auto req = rtc::test::read_request(conn)) {
                        if (req->method == "GET") {
                            rtc::test::reply(conn, "text/html", sessions_page(kSessions));
                        } else if (req->path == "/offer") {
                            TransportConfig config;
                            config.local_addrs = {*rtc::IpAddr::parse(rtc::test::kNamespaceHost)};
                            auto spawned = TransportHandle::spawn(io.get_executor(), config);
                            std::string answer;
                            if (!spawned) {
                                failures.push_back("spawn: " + to_text(spawned.error()));
                            } else {
                                auto& s = *sessions.emplace_back(std::make_unique<Session>());
                                s.handle = std::move(*spawned);
                                s.peer_first = sessions.size() % 2 == 1;
                                asio::co_spawn(io, pump(s), asio::detached);
                                std::string sdp = req->body;
                                auto accepted = co_await s.handle->accept_offer(std::move(sdp));
                                auto remote = co_await s.handle->remote_fingerprint();
                                if (!accepted || !remote || !*remote)
                                    failures.push_back("offer " + std::to_string(sessions.size()));
                                else if (!co_await s.handle->bind_fingerprint(**remote))
                                    failures.push_back("bind " + std::to_string(sessions.size()));
                                if (accepted)
                                    answer = *accepted;
                                peak_udp = std::max(peak_udp, udp_sockets());
                            }
                            rtc::test::reply(conn, "application/sdp", answer);
                        } else if (req->path == "/host-close") {
                            if (!sessions.empty() && sessions.back()->handle)
                                co_await sessions.back()->handle->close();
                            rtc::test::reply(conn, "text/plain", "");
                        } else {
                            if (req->path == "/result")
                                report = req->body;
                            rtc::test::reply(conn, "text/plain", "");
                        }
                    }
                    if (conn >= 0)
                        close(conn);
                }
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            // Every driver ends and takes its tasks and sockets with it.
            const auto settle = rtc::test::WallClock::now() + 10s;
            while (rtc::test::WallClock::now() < settle) {
                sweep();
                if (std::all_of(sessions.begin(), sessions.end(),
                                [](auto& s) { return !s->handle; }) &&
                    Resources{} == *before)
                    break;
                timer.expires_after(20ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            after = Resources{};
            finished = true;
        },
        asio::detached);

    io.run_for(200s);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "done");
    ASSERT_EQ(sessions.size(), static_cast<std::size_t>(kSessions));
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& s = *sessions[i];
        ASSERT_TRUE(s.ended) << "session " << i << " never ended";
        EXPECT_EQ(*s.ended, s.peer_first ? CloseReason::remote() : CloseReason::local())
            << "session " << i << ": " << debug_text(*s.ended);
    }
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->fds, before->fds);
    EXPECT_EQ(after->threads, before->threads);
    EXPECT_EQ(after->udp, before->udp);
    EXPECT_GT(peak_udp, before->udp);  // the count sees the transports' sockets
    EXPECT_TRUE(io.stopped()) << "a task of a transport outlived its driver";
}

}  // namespace
}  // namespace zel::transport
