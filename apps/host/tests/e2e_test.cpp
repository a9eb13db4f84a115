// The console host end to end: the real binary paired against the tests'
// control plane, serving sessions from an Xvfb desktop to an operator whose
// WebRTC side is headless Chromium. Runs inside the harness's network
// namespace; every wait is on a condition with a long deadline.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "../../../libs/zel-rtc/tests/browser_harness.hpp"
#include "host_session.hpp"
#include "run_sync.hpp"
#include "x_server.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
namespace proto = zel::proto;
namespace identity = zel::identity;
using Clock = std::chrono::steady_clock;
using namespace kesto::host::test;

// The page: a recvonly video and both channels; it posts its offer, then
// "/first" as soon as a frame is decoded, then sends the operator's input on
// "zel-ctl" (malformed texts among it) and posts "/result" with
// "<decoded> <r> <g> <b>" of the pixel at the patch.
const std::string kPage = zel::rtc::test::browser_page(R"(
  pc.addTransceiver('video', {direction: 'recvonly'});
  const ctl = pc.createDataChannel('zel-ctl');
  pc.createDataChannel('zel-bulk');
  const video = document.createElement('video');
  video.muted = true; video.autoplay = true; document.body.appendChild(video);
  pc.ontrack = e => { video.srcObject = new MediaStream([e.track]); video.play(); };
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const decodedNow = async () => { let d = 0; (await pc.getStats()).forEach(s => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') d = s.framesDecoded || 0; }); return d; };)",
                                                      R"(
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
PageOutcome serve_page(zel::rtc::test::TestSockets& sockets,
                       const std::function<std::optional<std::string>(std::string)>& on_offer) {
    PageOutcome out;
    const auto until = Clock::now() + 120s;
    while (!out.result && Clock::now() < until) {
        pollfd p{sockets.listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int conn = ::accept(sockets.listener, nullptr, nullptr);
        if (conn < 0) continue;
        if (auto req = zel::rtc::test::read_request(conn)) {
            if (req->method == "GET") {
                zel::rtc::test::reply(conn, "text/html", kPage);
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

TEST(HostEndToEnd, PairRunServeTwoSessionsFromTheDesktopAndStopOnCtrlC) {
    if (!zel::rtc::test::inside_test_namespace()) return;
    const auto root = std::filesystem::temp_directory_path() /
                      ("kesto-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    zel::testsupport::write_text_file(root / "ca.pem", pki().ca_pem);

    zel::testsupport::XServer::Options xo;
    xo.width = 640;
    xo.height = 480;
    auto x = zel::testsupport::XServer::start(xo);
    ASSERT_TRUE(x) << x.error();
    auto xc = zel::testsupport::XClient::connect((*x)->display());
    ASSERT_TRUE(xc) << xc.error();
    xc->fill(0, 0, 640, 480, 0x202020);
    xc->fill(400, 40, 200, 160, 0xE02020);  // the patch around (0.75, 0.25)
    xc->sync();

    zel::testsupport::TestControlPlane plane(pki());
    auto& relay = plane.signaling();
    const std::string signaling_url = relay.url();
    const std::string audience = signaling_url.substr(0, signaling_url.find('/', 6)).replace(0, 3, "https");
    zel::testsupport::write_text_file(
        root / "host.json",
        fmt::format(R"({{"servers":{{"agent_api":"{0}","auth_api":"{0}","signaling":"{1}"}},)"
                    R"("trust":{{"authz_root_public_key":"{2}"}},"data_dir":"{3}",)"
                    R"("network":{{"host_ips":["{4}"]}},"video":{{"max_fps":30}}}})",
                    plane.origin(), signaling_url,
                    proto::encode_base64url(plane.authz_root_public_key().bytes()),
                    (root / "data").string(), zel::rtc::test::kNamespaceHost));
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + (root / "ca.pem").string(),
                                          "XDG_DATA_HOME=" + (root / "account").string(),
                                          "DISPLAY=" + (*x)->display()};
    const std::string config = (root / "host.json").string();

    ::setenv("XDG_DATA_HOME", (root / "account").c_str(), 1);
    ::setenv("SSL_CERT_FILE", (root / "ca.pem").c_str(), 1);
    {  // pair, as the user and the operator would
        std::ostringstream shown;
        OperatorConfirms clock(plane, shown);
        PairPorts ports;
        ports.out = &shown;
        ports.prompt_line = [](std::string_view) { return std::string("s"); };
        ports.clock = &clock;
        const CommandLine cl{root / "host.json", "pair", std::nullopt, false};
        const auto paired = zel::testsupport::run_sync(run_pair(cl, std::move(ports)));
        ASSERT_TRUE(paired) << paired.error();
    }
    auto device = load_device_identity(root / "data");
    ASSERT_TRUE(device) << device.error();

    HostChild host(KESTO_HOST_BIN, {"--config", config, "run"}, env);
    ASSERT_TRUE(host.wait_err("Host em execução; Ctrl+C encerra", 60s)) << host.err();
    ASSERT_TRUE(relay.wait_connections(1, 60s)) << host.err();
    OperatorSide op(plane, **device, audience);

    // A frame outside the contract first: the host drops that connection and
    // comes back on a new one.
    relay.send_text(R"({"type":"session_request","session_id":"curto"})");
    ASSERT_TRUE(relay.wait_connections(2, 60s)) << host.err();

    std::size_t prompt_from = 0;
    for (const std::uint8_t n : {std::uint8_t{1}, std::uint8_t{2}}) {
        SCOPED_TRACE(n);
        const proto::SessionId id(b16(n));
        ASSERT_TRUE(op.request_and_authorize(id)) << host.err();
        auto prompt = host.wait_out("Permitir? [s] tudo / [v] só visualizar / [N] recusar: ", 60s,
                                    prompt_from);
        ASSERT_TRUE(prompt) << host.out() << host.err();
        prompt_from = *prompt + 1;
        EXPECT_NE(host.out().find("Operador : Ana Souza", prompt_from > 400 ? prompt_from - 400 : 0),
                  std::string::npos);
        host.type("s\n");
        const auto answered = Clock::now();
        ASSERT_TRUE(op.expect<proto::Consent>(id));

        zel::rtc::test::TestSockets sockets;
        ASSERT_TRUE(sockets.ok());
        zel::rtc::test::Chromium browser(sockets.url);
        ASSERT_TRUE(browser.running());
        auto page = serve_page(sockets, [&](std::string sdp) { return op.offer(id, std::move(sdp)); });
        ASSERT_TRUE(page.failure.empty()) << page.failure << host.err();
        ASSERT_TRUE(page.first_frame) << host.err();
        ASSERT_TRUE(page.result) << host.err();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*page.first_frame - answered);
        RecordProperty(fmt::format("consent_to_first_frame_ms_{}", n), static_cast<int>(ms.count()));
        std::fprintf(stderr, "consent to first decoded frame: %lld ms\n",
                     static_cast<long long>(ms.count()));

        std::istringstream in(*page.result);
        int decoded = 0, r = 0, g = 0, b = 0;
        in >> decoded >> r >> g >> b;
        EXPECT_GT(decoded, 0) << *page.result << host.err();
        EXPECT_GT(r, 170) << *page.result;  // the red patch, through H.264
        EXPECT_LT(g, 90) << *page.result;
        EXPECT_LT(b, 90) << *page.result;

        // The operator's input reached the display.
        bool moved = false, pressed = false;
        for (int i = 0; i < 600 && !(moved && pressed); ++i) {
            const auto [px, py] = pointer(xc->get(), xc->root());
            moved = std::abs(px - 160) <= 2 && std::abs(py - 360) <= 2;
            pressed = key_down(xc->get(), 38);  // KeyA under evdev
            if (!(moved && pressed)) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(moved);
        EXPECT_TRUE(pressed);

        op.end(id);
        // Its journal in audit.log, one line per step, the end last.
        const auto journalled_line = [&](std::string_view event) {
            std::ifstream audit(root / "data" / "audit.log");
            for (std::string line; std::getline(audit, line);)
                if (line.find(event) != std::string::npos && line.find(id.text()) != std::string::npos)
                    return true;
            return false;
        };
        bool journalled = false;
        for (int i = 0; i < 600 && !journalled; ++i) {
            journalled = journalled_line("SessionEnded");
            if (!journalled) std::this_thread::sleep_for(50ms);
        }
        for (const auto* event : {"SessionRequested", "AuthorizationAccepted", "ConsentShown",
                                  "ConsentAccepted", "SessionActive"})
            EXPECT_TRUE(journalled_line(event)) << event;
        EXPECT_TRUE(journalled);
        // Held keys are let go when the session ends.
        bool released = false;
        for (int i = 0; i < 600 && !released; ++i) {
            released = !key_down(xc->get(), 38);
            if (!released) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(released);
    }

    host.signal(SIGINT);
    EXPECT_EQ(host.wait_exit(60s), 0) << host.err();
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kesto::host
