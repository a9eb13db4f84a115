// The console host end to end: the real binary paired against the tests'
// control plane, serving sessions from an Xvfb desktop to an operator whose
// WebRTC side is headless Chromium. Runs inside the harness's network
// namespace; every wait is on a condition with a long deadline.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "browser_harness.hpp"
#include "eventually.hpp"
#include "host_session.hpp"
#include "operator_page.hpp"
#include "race_reports.hpp"
#include "test_control_plane.hpp"
#include "x_server.hpp"
#include "zel/identity/context.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace {

using namespace std::chrono_literals;
namespace proto = zel::proto;
namespace identity = zel::identity;
using Clock = std::chrono::steady_clock;
using namespace kesto::host::test;


// Xvfb with a red patch, the plane, the real binary paired against it and
// `kesto-host run` connected to the relay; the operator's side ready.
class HostEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        outside_ = !zel::rtc::test::inside_test_namespace();
        if (outside_) return;
        root_ = std::filesystem::temp_directory_path() / ("kesto-e2e-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        zel::testsupport::write_text_file(root_ / "ca.pem", pki().ca_pem);

        zel::testsupport::XServer::Options xo;
        xo.width = 640;
        xo.height = 480;
        auto x = zel::testsupport::XServer::start(xo);
        ASSERT_TRUE(x) << x.error();
        x_ = std::move(*x);
        auto xc = zel::testsupport::XClient::connect(x_->display());
        ASSERT_TRUE(xc) << xc.error();
        xc_.emplace(std::move(*xc));
        xc_->fill(0, 0, 640, 480, 0x202020);
        xc_->fill(400, 40, 200, 160, 0xE02020);  // the patch around (0.75, 0.25)
        xc_->sync();

        plane_ = std::make_unique<zel::testsupport::TestControlPlane>(pki());
        const std::string signaling_url = plane_->signaling().url();
        const std::string audience =
            signaling_url.substr(0, signaling_url.find('/', 6)).replace(0, 3, "https");
        zel::testsupport::write_text_file(
            root_ / "host.json",
            zel::testsupport::host_config_for(*plane_, (root_ / "data").string(), zel::rtc::test::kNamespaceHost));
        races_.emplace(root_ / "races");
        std::vector<std::string> env = races_->environment();
        env.insert(env.end(),
                   {"SSL_CERT_FILE=" + (root_ / "ca.pem").string(),
                    "XDG_DATA_HOME=" + (root_ / "account").string(), "DISPLAY=" + x_->display()});
        const std::string config = (root_ / "host.json").string();

        // The device key's protection is the account's: the test reads it back too.
        ::setenv("XDG_DATA_HOME", (root_ / "account").c_str(), 1);
        pair_with_the_binary(*plane_, config, env);
        if (HasFatalFailure()) return;
        auto device = load_device_identity(root_ / "data");
        ASSERT_TRUE(device) << device.error();
        ASSERT_TRUE(*device);
        device_ = *device;

        host_ = std::make_unique<HostChild>(KESTO_HOST_BIN, std::vector<std::string>{"--config", config, "run"}, env);
        ASSERT_TRUE(host_->wait_err("Host em execução; Ctrl+C encerra", 60s)) << host_->err();
        ASSERT_TRUE(plane_->signaling().wait_connections(1, 60s)) << host_->err();
        op_ = std::make_unique<OperatorSide>(*plane_, *device_, audience);
    }
    void TearDown() override {
        op_.reset();
        host_.reset();
        plane_.reset();
        if (races_)
            races_->expect_none();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    // The session's journal events in audit.log, by name, in their order.
    std::vector<std::string> journal_of(const proto::SessionId& id) const {
        std::vector<std::string> events;
        std::ifstream audit(root_ / "data" / "audit.log");
        const std::string head = "{\"event\":\"";
        for (std::string line; std::getline(audit, line);) {
            if (!line.starts_with(head) || line.find(id.text()) == std::string::npos) continue;
            events.push_back(line.substr(head.size(), line.find(' ', head.size()) - head.size()));
        }
        return events;
    }
    bool journal_ended(const proto::SessionId& id) const {
        const auto events = journal_of(id);
        return std::find(events.begin(), events.end(), "SessionEnded") != events.end();
    }
    bool wait_journal_ended(const proto::SessionId& id) const {
        return zel::test::eventually([&] { return journal_ended(id); }, 60s, 50ms);
    }
    // The one audit line of the session holding `event`, or "".
    std::string journal_line(const proto::SessionId& id, std::string_view event) const {
        std::ifstream audit(root_ / "data" / "audit.log");
        for (std::string line; std::getline(audit, line);)
            if (line.find(id.text()) != std::string::npos && line.find(event) != std::string::npos)
                return line;
        return "";
    }

    bool outside_ = false;
    std::filesystem::path root_;
    std::optional<testing::RaceReports> races_;
    std::unique_ptr<zel::testsupport::XServer> x_;
    std::optional<zel::testsupport::XClient> xc_;
    std::unique_ptr<zel::testsupport::TestControlPlane> plane_;
    std::shared_ptr<const DeviceIdentity> device_;
    std::unique_ptr<HostChild> host_;
    std::unique_ptr<OperatorSide> op_;
};

TEST_F(HostEndToEnd, PairRunServeTwoSessionsFromTheDesktopAndStopOnCtrlC) {
    if (outside_) return;
    auto& host = *host_;
    auto& relay = plane_->signaling();
    auto& op = *op_;
    auto& xc = xc_;
    const auto& root = root_;

    // A frame outside the contract first: the host drops that connection and
    // comes back on a new one.
    relay.send_text(R"({"type":"session_request","session_id":"curto"})");
    ASSERT_TRUE(relay.wait_connections(2, 60s)) << host.err();

    std::size_t prompt_from = 0;
    for (const std::uint8_t n : {std::uint8_t{1}, std::uint8_t{2}}) {
        SCOPED_TRACE(n);
        const proto::SessionId id(b16(n));
        // The second operator's name carries terminal control sequences
        // (cursor up, erase the line, bell): the question shows them as escapes.
        op.display.name = n == 1 ? "Ana Souza" : "Ana\x1b[1A\x1b[2K\rSouza\x07";
        const std::string shown =
            n == 1 ? "Operador : Ana Souza\n" : "Operador : Ana\\u{1b}[1A\\u{1b}[2K\\rSouza\\u{7}\n";
        ASSERT_TRUE(op.request_and_authorize(id)) << host.err();
        auto prompt = host.wait_out("Permitir? [s] tudo / [v] só visualizar / [N] recusar: ", 60s,
                                    prompt_from);
        ASSERT_TRUE(prompt) << host.out() << host.err();
        prompt_from = *prompt + 1;
        EXPECT_NE(host.out().find(shown, prompt_from > 400 ? prompt_from - 400 : 0), std::string::npos)
            << host.out();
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

    // Nothing raw reached the console or the log.
    for (const char raw : {'\x1b', '\x07', '\r'}) {
        EXPECT_EQ(host.out().find(raw), std::string::npos) << static_cast<int>(raw);
        EXPECT_EQ(host.err().find(raw), std::string::npos) << static_cast<int>(raw);
    }

    host.signal(SIGINT);
    EXPECT_EQ(host.wait_exit(60s), 0) << host.err();
}

// aiortc 1.4 offers its data section in the old form (DTLS/SCTP 5000 and
// a=sctpmap); the endpoint reads today's, which aiortc reads in answers.
std::string current_data_section(std::string sdp) {
    const auto m = sdp.find("m=application ");
    if (m == std::string::npos) return sdp;
    const auto proto = sdp.find(" DTLS/SCTP 5000", m);
    if (proto != std::string::npos && proto < sdp.find('\n', m))
        sdp.replace(proto, 15, " UDP/DTLS/SCTP webrtc-datachannel");
    const auto map = sdp.find("a=sctpmap:5000 webrtc-datachannel 65535");
    if (map != std::string::npos) sdp.replace(map, 39, "a=sctp-port:5000");
    return sdp;
}

// An operator on aiortc, an independent WebRTC peer, closes zel-bulk and
// opens a new one as soon as the old one reads closed, again and again,
// while the video plays and its pointer moves go on zel-ctl: every new
// channel opens and stays open, the video still plays after, and the input
// reached the display. KESTO_AIORTC_BULK_CYCLES sets the number of cycles.
TEST_F(HostEndToEnd, AiortcOperatorReopensTheBulkChannelThroughoutTheSession) {
    if (outside_) return;
    const bool aiortc = std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") == 0;
    if (!zel::test::require_peers(
            {aiortc ? std::nullopt
                    : std::optional<std::string>("python3-aiortc (aiortc, an independent WebRTC peer)")}))
        return;
    const char* wanted = std::getenv("KESTO_AIORTC_BULK_CYCLES");
    const int cycles = wanted ? std::atoi(wanted) : 150;
    auto& host = *host_;
    auto& op = *op_;
    const proto::SessionId id(b16(7));
    ASSERT_TRUE(op.request_and_authorize(id)) << host.err();
    ASSERT_TRUE(host.wait_out("Permitir? [s] tudo / [v] só visualizar / [N] recusar: ", 60s))
        << host.out() << host.err();
    host.type("s\n");
    ASSERT_TRUE(op.expect<proto::Consent>(id));

    zel::rtc::test::TestSockets sockets;
    ASSERT_TRUE(sockets.ok());
    HostChild peer("/usr/bin/python3", {KESTO_AIORTC_OPERATOR, sockets.url, std::to_string(cycles)},
                   {});
    // The desktop changes all the while, so that the video keeps coming.
    std::uint32_t shade = 0;
    const auto change = [&] {
        shade = (shade + 0x101010) & 0x7f7f7f;
        xc_->fill(0, 0, 64, 64, shade);
        xc_->sync();
        return false;
    };
    std::optional<std::string> result;
    for (int turn = 0; turn < 5 && !result; ++turn) {
        auto page = serve_page(
            sockets,
            [&](std::string sdp) { return op.offer(id, current_data_section(std::move(sdp))); },
            kPage, change);
        ASSERT_TRUE(page.failure.empty()) << page.failure << host.err();
        result = page.result;
    }
    ASSERT_TRUE(result) << peer.err() << host.err();
    std::fprintf(stderr, "aiortc operator: %s\n", result->c_str());
    // A new channel closed at once names its cycle.
    const auto tail = [](const std::string& log) {
        return log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
    };
    EXPECT_NE(result->find("\"failed_at\": null"), std::string::npos)
        << *result << "\n" << tail(peer.err()) << tail(host.err());
    EXPECT_NE(result->find("\"cycles\": " + std::to_string(cycles) + ","), std::string::npos)
        << *result;
    const auto field = [&](std::string_view name) {
        const auto at = result->find(fmt::format("\"{}\": ", name));
        return at == std::string::npos ? -1 : std::atoi(result->c_str() + at + name.size() + 4);
    };
    EXPECT_GT(field("frames_before"), 0) << *result;
    EXPECT_GT(field("frames_after"), field("frames_before") + 5) << "the video stopped; " << *result;
    EXPECT_GT(field("moves"), 100) << *result;
    bool moved = false;
    for (int i = 0; i < 200 && !moved; ++i) {
        const auto [px, py] = pointer(xc_->get(), xc_->root());
        moved = std::abs(px - 160) <= 2 && std::abs(py - 360) <= 2;
        if (!moved) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(moved) << "the operator's last move did not reach the display";
    op.end(id);
    EXPECT_TRUE(wait_journal_ended(id));
}

// A hostile page: once the video plays it sends one bulk message of the
// largest size the host announces, checks the video still flows, then
// floods "zel-ctl" with input. Posts "<decoded before> <decoded after> <max
// message size>".
const std::string kHostilePage = zel::rtc::test::browser_page(kOperatorSetup, R"(
    let decoded = 0;
    for (let i = 0; i < 3000 && decoded === 0; ++i) { await sleep(10); decoded = await decodedNow(); }
    for (let i = 0; i < 600 && (ctl.readyState !== 'open' || bulk.readyState !== 'open'); ++i)
      await sleep(50);
    bulk.send(new Uint8Array(pc.sctp.maxMessageSize));
    const before = await decodedNow();
    let after = before;
    for (let i = 0; i < 1200 && after < before + 10; ++i) { await sleep(50); after = await decodedNow(); }
    for (let i = 0; i < 20000 && ctl.readyState === 'open'; ++i)
      ctl.send(i % 2 ? '{"t":"m","seq":' + i + ',"x":0.5,"y":0.5}'
                     : '{"t":"k","down":' + (i % 4 === 0) + ',"code":"KeyB"}');
    result = before + ' ' + after + ' ' + pc.sctp.maxMessageSize;)");

// The hostile operator's sessions below: one host serves them in a row.
class HostileOperator : public HostEndToEnd {
  protected:
    // Request, authorization, the console's answer; true once the operator
    // has the consent.
    bool consent(const proto::SessionId& id, std::string_view answer) {
        if (!op_->request_and_authorize(id)) return false;
        const auto prompt = host_->wait_out(kPrompt, 60s, prompt_from_);
        if (!prompt) return false;
        prompt_from_ = *prompt + 1;
        host_->type(answer);
        return op_->expect<proto::Consent>(id).has_value();
    }
    // The screen keeps changing while a browser runs, so that frames flow.
    bool animate() {
        xc_->fill(40, 300, 120, 120, (colour_ += 0x102030) & 0xFFFFFF);
        xc_->sync();
        return false;
    }
    // The next session is still served, and every journal line is whole.
    void next_session_is_served(const proto::SessionId& next) {
        ASSERT_TRUE(consent(next, "n\n")) << host_->err();
        ASSERT_TRUE(wait_journal_ended(next)) << host_->err();
        EXPECT_EQ(journal_of(next),
                  (std::vector<std::string>{"SessionRequested", "AuthorizationAccepted", "ConsentShown",
                                            "ConsentRejected", "SessionEnded"}));
        // No line lost or torn: every line of the journal is whole.
        std::ifstream audit(root_ / "data" / "audit.log");
        std::size_t lines = 0;
        for (std::string line; std::getline(audit, line); ++lines) {
            EXPECT_TRUE(line.starts_with("{\"event\":\"") && line.ends_with("}")) << line;
        }
        EXPECT_GE(lines, 7u);
        host_->signal(SIGINT);
        EXPECT_EQ(host_->wait_exit(60s), 0) << host_->err();
    }

    const std::string kPrompt = "Permitir? [s] tudo / [v] só visualizar / [N] recusar: ";
    std::size_t prompt_from_ = 0;
    std::uint32_t colour_ = 0;
};

TEST_F(HostileOperator, ASessionRequestWithoutAuthorizationNeverReachesTheUser) {
    if (outside_) return;
    auto& host = *host_;
    auto& op = *op_;
    // An offer relayed before any authorization.
    const std::string offered =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    // A request whose operator skips the authorization and offers at once.
    const proto::SessionId unauthorized(b16(5));
    ASSERT_TRUE(plane_->signaling().send(
        proto::Message{proto::SessionRequest{unauthorized, proto::Scope::Host, std::nullopt}}));
    ASSERT_TRUE(op.expect<proto::AuthorizationChallenge>(unauthorized)) << host.err();
    ASSERT_TRUE(plane_->signaling().send(
        proto::Message{proto::SdpOffer{unauthorized, *proto::Sdp::make(offered), b16(0x0F)}}));
    op.end(unauthorized);
    ASSERT_TRUE(wait_journal_ended(unauthorized)) << host.err();
    EXPECT_EQ(journal_of(unauthorized),
              (std::vector<std::string>{"SessionRequested", "SessionEnded"}));
    EXPECT_NE(journal_line(unauthorized, "reason: EndedByOperator, by_agent: false"), "");
    EXPECT_FALSE(op.expect<proto::SdpAnswer>(unauthorized, 1s));
    EXPECT_EQ(host.out().find(kPrompt, prompt_from_), std::string::npos);

    next_session_is_served(proto::SessionId(b16(6)));
}

// A flood of forbidden input and a DTLS certificate that is not the
// fingerprint offered each end at most their own session, with the reason
// journalled; the host serves the next one.
TEST_F(HostileOperator, AFloodOrAForgedFingerprintEndsOnlyThatSession) {
    if (outside_) return;
    auto& host = *host_;
    auto& op = *op_;
    const auto animate = [this] { return this->animate(); };
    // The largest bulk message, then a flood of input that view-only
    // consent forbids: the journal holds one line per forbidden permission.
    // The host takes the whole flood in batches; a machine too slow for it
    // may still see the flood outrun the transport's event queue, which then
    // ends this session alone.
    const proto::SessionId flood(b16(3));
    ASSERT_TRUE(consent(flood, "v\n")) << host.err();
    std::string offered;
    {
        zel::rtc::test::TestSockets sockets;
        ASSERT_TRUE(sockets.ok());
        zel::rtc::test::Chromium browser(sockets.url);
        ASSERT_TRUE(browser.running());
        auto page = serve_page(
            sockets, [&](std::string sdp) { offered = sdp; return op.offer(flood, std::move(sdp)); },
            kHostilePage, animate);
        ASSERT_TRUE(page.failure.empty()) << page.failure << host.err();
        ASSERT_TRUE(page.result) << host.err();
        std::istringstream in(*page.result);
        int before = 0, after = 0;
        std::size_t max_message = 0;
        in >> before >> after >> max_message;
        EXPECT_GT(before, 0) << *page.result;
        EXPECT_GE(after, before + 10) << *page.result;  // the video went on after the bulk message
        EXPECT_EQ(max_message, 262144u) << *page.result;
        if (!journal_ended(flood))
            op.end(flood);
        ASSERT_TRUE(wait_journal_ended(flood)) << host.err();
    }
    auto events = journal_of(flood);
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
              (std::vector<std::string>{"SessionRequested", "AuthorizationAccepted", "ConsentShown",
                                        "ConsentAccepted", "SessionActive"}));
    EXPECT_EQ(events.back(), "SessionEnded");
    EXPECT_LE(std::count(events.begin(), events.end(), "InputBlocked"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "SessionEnded"), 1);
    for (const char* permission : {"keyboard", "mouse"}) {
        std::ifstream audit(root_ / "data" / "audit.log");
        int lines = 0;
        for (std::string line; std::getline(audit, line);)
            lines += line.find(fmt::format("permission: \\\"{}\\\"", permission)) != std::string::npos;
        EXPECT_LE(lines, 1) << permission;
    }
    // Two ends are sound, and the journal holds the one the session took
    // first: the transport's, once the flood outran its event queue (the
    // agent ends the session and tells the operator), or the operator's (the
    // end above, or the browser's close), which the session may take while
    // the transport's end still waits behind the flood in that queue.
    const std::string ended = journal_line(flood, "SessionEnded");
    if (ended.find("reason: NegotiationFailed, by_agent: true") != std::string::npos) {
        EXPECT_NE(host.err().find("sessão encerrada: EventBacklog"), std::string::npos)
            << host.err();
        const auto told = op.expect<proto::SessionEnd>(flood);
        ASSERT_TRUE(told) << host.err();
        EXPECT_EQ(told->reason, proto::SessionEndReason::NegotiationFailed);
    } else {
        EXPECT_NE(ended.find("reason: EndedByOperator, by_agent: false"), std::string::npos)
            << ended << host.err();
        EXPECT_FALSE(op.expect<proto::SessionEnd>(flood, 1s));
    }

    // The offer's fingerprint is not the browser's certificate.
    const proto::SessionId forged(b16(4));
    ASSERT_TRUE(consent(forged, "s\n")) << host.err();
    {
        zel::rtc::test::TestSockets sockets;
        ASSERT_TRUE(sockets.ok());
        zel::rtc::test::Chromium browser(sockets.url);
        ASSERT_TRUE(browser.running());
        auto page = serve_page(
            sockets,
            [&](std::string sdp) {
                // Every fingerprint line alike, so that the offer itself is sound.
                const std::string tag = "a=fingerprint:sha-256 ";
                for (auto at = sdp.find(tag); at != std::string::npos; at = sdp.find(tag, at + 1)) {
                    char& c = sdp[at + tag.size()];
                    c = c == 'A' ? 'B' : 'A';
                }
                return op.offer(forged, std::move(sdp));
            },
            kHostilePage, [&] { animate(); return journal_ended(forged); });
        EXPECT_TRUE(page.failure.empty()) << page.failure;
        ASSERT_TRUE(wait_journal_ended(forged)) << host.err();
    }
    const auto forged_events = journal_of(forged);
    EXPECT_NE(std::find(forged_events.begin(), forged_events.end(), "FingerprintMismatch"),
              forged_events.end())
        << ::testing::PrintToString(forged_events) << host.err();
    EXPECT_EQ(std::find(forged_events.begin(), forged_events.end(), "SessionActive"),
              forged_events.end());

    next_session_is_served(proto::SessionId(b16(6)));
}

}  // namespace
}  // namespace kesto::host
