#pragma once
// The operator's browser page and its little web server, and the pairing
// done with the real binary: shared by the end-to-end tests of the console
// host and of the service.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser_harness.hpp"
#include "host_session.hpp"
#include "test_control_plane.hpp"
#include "zel/identity/context.hpp"

namespace kesto::host::test {

using namespace std::chrono_literals;

// The operator's side of every page: the video it receives, the two
// channels it opens, and the helpers that wait for decoded frames.
inline const std::string kOperatorSetup = R"(
  pc.addTransceiver('video', {direction: 'recvonly'});
  const ctl = pc.createDataChannel('zel-ctl');
  const bulk = pc.createDataChannel('zel-bulk');
  const video = document.createElement('video');
  video.muted = true; video.autoplay = true; document.body.appendChild(video);
  pc.ontrack = e => { video.srcObject = new MediaStream([e.track]); video.play(); };
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const decodedNow = async () => { let d = 0; (await pc.getStats()).forEach(s => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') d = s.framesDecoded || 0; }); return d; };)";

// The page: a recvonly video and both channels; it posts its offer, then
// "/first" as soon as a frame is decoded, then sends the operator's input on
// "zel-ctl" (malformed texts among it) and posts "/result" with
// "<decoded> <r> <g> <b>" of the pixel at the patch.
inline const std::string kPage = zel::rtc::test::browser_page(kOperatorSetup, R"(
    let decoded = 0;
    for (let i = 0; i < 3000 && decoded === 0; ++i) { await sleep(10); decoded = await decodedNow(); }
    await fetch('/first', {method: 'POST', body: String(decoded)});
    for (let i = 0; i < 600 && ctl.readyState !== 'open'; ++i) await sleep(50);
    ctl.send('{"t":"m","seq":1,"x":0.25,"y":0.75}');
    ctl.send('isto não é json');
    ctl.send('{"t":"m","seq":"dois","x":2}');
    ctl.send('{"t":"k","down":true,"code":"KeyA"}');
    for (let i = 0; i < 600 && (video.videoWidth === 0 || decoded < 5); ++i) {
      await sleep(50); decoded = await decodedNow(); }
    const c = document.createElement('canvas');
    c.width = video.videoWidth; c.height = video.videoHeight;
    const g = c.getContext('2d'); g.drawImage(video, 0, 0);
    const p = g.getImageData(Math.floor(c.width * 0.75), Math.floor(c.height * 0.25), 1, 1).data;
    result = decoded + ' ' + p[0] + ' ' + p[1] + ' ' + p[2];)");

// Serves the page's requests until `done` is posted; `on_offer` answers it.
struct PageOutcome {
    std::optional<Clock::time_point> first_frame;
    std::optional<std::string> result;
    std::string failure;
};
// `each_turn`, called about every 100 ms, ends the serving early by giving true.
inline PageOutcome serve_page(zel::rtc::test::TestSockets& sockets,
                       const std::function<std::optional<std::string>(std::string)>& on_offer,
                       const std::string& page = kPage,
                       const std::function<bool()>& each_turn = {}) {
    PageOutcome out;
    const auto until = Clock::now() + 120s;
    while (!out.result && Clock::now() < until && !(each_turn && each_turn())) {
        pollfd p{sockets.listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int conn = ::accept(sockets.listener, nullptr, nullptr);
        if (conn < 0) continue;
        if (auto req = zel::rtc::test::read_request(conn)) {
            if (req->method == "GET") {
                zel::rtc::test::reply(conn, "text/html", page);
            } else if (req->path == "/offer") {
                auto answer = on_offer(req->body);
                if (!answer) out.failure = "no answer to the offer";
                zel::rtc::test::reply(conn, "application/sdp", answer.value_or(""));
            } else if (req->path == "/first") {
                out.first_frame = Clock::now();
                zel::rtc::test::reply(conn, "text/plain", "");
            } else if (req->path == "/result") {
                out.result = req->body;
                zel::rtc::test::reply(conn, "text/plain", "");
            }
        }
        ::close(conn);
    }
    return out;
}

// The real `kesto-host pair`: the operator types the code and fingerprint
// it shows into the plane, the user confirms the tenant on its console. Its
// exit status (ASan's report included) is the test's.
inline void pair_with_the_binary(zel::testsupport::TestControlPlane& plane, const std::string& config,
                          const std::vector<std::string>& env) {
    HostChild pairing(KESTO_HOST_BIN, {"--config", config, "pair"}, env);
    const std::string kCode = "Código de pareamento: ";
    const std::string kPrint = "Impressão digital da chave: ";
    ASSERT_TRUE(pairing.wait_out("Informe o código", 60s)) << pairing.err();
    const std::string shown = pairing.out();
    const auto code_at = shown.find(kCode);
    const auto print_at = shown.find(kPrint);
    ASSERT_NE(code_at, std::string::npos);
    ASSERT_NE(print_at, std::string::npos);
    std::string hex = shown.substr(print_at + kPrint.size(), 19);
    std::erase(hex, '-');
    zel::identity::TenantId tenant;
    tenant.fill(0x70);
    // The code is shown before the pairing reaches the plane: the operator
    // tries until the plane knows it.
    const auto until = Clock::now() + 60s;
    auto confirmed = plane.confirm(shown.substr(code_at + kCode.size(), 11),
                                   std::stoull(hex, nullptr, 16), tenant, "Acme Ltda");
    while (!confirmed && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        confirmed = plane.confirm(shown.substr(code_at + kCode.size(), 11),
                                  std::stoull(hex, nullptr, 16), tenant, "Acme Ltda");
    }
    ASSERT_TRUE(confirmed) << zel::identity::debug_text(confirmed.error());
    ASSERT_TRUE(pairing.wait_out("Confirmar o vínculo? [s/N]: ", 60s)) << pairing.out();
    pairing.type("s\n");
    ASSERT_EQ(pairing.wait_exit(120s), 0) << pairing.err();
    EXPECT_NE(pairing.out().find("Pareado. Dispositivo "), std::string::npos) << pairing.out();
    EXPECT_EQ(pairing.err(), "");
}

}  // namespace kesto::host::test
