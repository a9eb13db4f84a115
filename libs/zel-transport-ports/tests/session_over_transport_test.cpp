// A whole session of the session core over the real transport: its own
// session code, a real handle and real sockets on 127.0.0.1, and a second
// WebRTC endpoint acting as the operator. Consent, capture, input sink,
// journal and signalling are the session core's scripted fakes.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "h264_codec.hpp"
#include "harness.hpp"
#include "media_fakes.hpp"
#include "operator_peer.hpp"
#include "zel/base/log.hpp"
#include "zel/transport/socket_address.hpp"
#include "zel/transport_ports/transport_port.hpp"

namespace zel::transport_ports {
namespace {

namespace asio = boost::asio;
namespace core = agent_core;
using core::testing::b16;
using core::testing::sid;
using test::Operator;

// Three access units of a real H.264 stream: a keyframe with its parameter
// sets (the operator's depacketiser starts there), then two deltas.
const std::vector<core::AccessUnit>& video_units() {
    static const auto units = [] {
        rtc::test::TestEncoder encoder(320, 240);
        std::vector<core::AccessUnit> out;
        for (std::uint32_t k = 0; k < 3; ++k)
            out.push_back(
                core::AccessUnit{encoder.encode(static_cast<int>(k), k == 0), 3000 * k, k == 0});
        return out;
    }();
    return units;
}

identity::Bytes32 digest_of(const rtc::DtlsFingerprint& fingerprint) {
    identity::Bytes32 out{};
    std::copy(fingerprint.digest.begin(), fingerprint.digest.end(), out.begin());
    return out;
}

class SessionOverTransport : public core::testing::World {
  public:
    SessionOverTransport() {
        consent->answer = std::vector<std::string>{"keyboard", "mouse", "view"};
        context->transports = std::make_shared<WebRtcTransportFactory>(io.get_executor());
        context->media = media;
        context->host_ips = {url::IpAddress::v4({127, 0, 0, 1})};

        op.endpoint->add_media(rtc::MediaKind::Video, rtc::Direction::RecvOnly);
        for (auto label : {"zel-ctl", "zel-bulk"}) {
            rtc::ChannelConfig config;
            config.label = label;
            EXPECT_TRUE(op.endpoint->add_channel(config));
        }
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                co_await op.pump();
                operator_done = true;
            },
            asio::detached);
    }
    // The end of signalling ends the session, which closes its transport
    // and joins its frame pump; then the operator stops.
    ~SessionOverTransport() override {
        port->close();
        run_until([&] { return !session || session_result.has_value(); });
        op.stop = true;
        run_until([&] { return operator_done; });
        std::lock_guard lock(media->frames->mutex);
        EXPECT_EQ(media->frames->released, media->frames->captures);
    }

    void until(const std::function<bool()>& done) {
        run_until([&] { return done() || session_result.has_value(); });
        ASSERT_FALSE(session_result.has_value())
            << "the session ended early; journal: " << ::testing::PrintToString(lines());
    }

    std::shared_ptr<core::testing::ScriptMedia> media =
        std::make_shared<core::testing::ScriptMedia>();
    Operator op{io};
    bool operator_done = false;
};

TEST_F(SessionOverTransport, OfferAnswerBindingVideoAndAnInputReachTheSink) {
    auto offer = op.endpoint->create_offer();
    ASSERT_TRUE(offer && *offer);
    start_session(sid(7));
    authorize(sid(7));
    answered();
    ASSERT_EQ(session->phase, core::SessionPhase::AwaitingOffer);

    // The operator's offer builds the transport; its answer comes back
    // through signalling, followed by the agent's signed context.
    push(proto::SdpOffer{sid(7), *proto::Sdp::make((*offer)->text), b16(0x0F)});
    ASSERT_NO_FATAL_FAILURE(
        until([&] { return session->phase == core::SessionPhase::AwaitingContext; }));
    auto answers = sent_of<proto::SdpAnswer>();
    ASSERT_EQ(answers.size(), 1u);
    auto answer = rtc::parse_answer(answers[0].sdp.text());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(op.endpoint->accept_answer(**offer, *answer));
    const auto agent_body = last_agent_body();
    EXPECT_EQ(agent_body.fingerprint_operator,
              identity::dtls_fingerprint_sha256(digest_of(op.endpoint->local_fingerprint())));
    EXPECT_EQ(agent_body.nonce_agent, answers[0].nonce_agent);

    // The countersigned context binds the operator's certificate; the
    // transport's Bound starts the media.
    operator_context();
    ASSERT_NO_FATAL_FAILURE(until([&] { return session->phase == core::SessionPhase::Active; }));
    EXPECT_EQ(session->bound_fingerprint,
              std::optional(core::Fingerprint(digest_of(op.endpoint->local_fingerprint()))));
    // The media start runs off the session's strand; SessionActive follows it.
    const std::string active = "SessionActive { session_id: \"" + sid(7).text() +
                               "\", permissions: [\"keyboard\", \"mouse\", \"view\"] }";
    ASSERT_NO_FATAL_FAILURE(until([&] { return has_line(active); }));
    EXPECT_TRUE(has_line(active));
    ASSERT_NO_FATAL_FAILURE(until([&] { return op.connected; }));
    auto presented = op.endpoint->remote_certificate_fingerprint();
    ASSERT_TRUE(presented);
    EXPECT_EQ(agent_body.fingerprint_agent,
              identity::dtls_fingerprint_sha256(digest_of(*presented)));

    // Units from the capture reach the operator whole, in order.
    for (std::size_t k = 0; k < video_units().size(); ++k) {
        media->frames->push(video_units()[k]);
        ASSERT_NO_FATAL_FAILURE(until([&] { return op.media_units > static_cast<int>(k); }));
        ASSERT_TRUE(op.last_unit);
        EXPECT_EQ(*op.last_unit, video_units()[k].data) << "unit " << k;
    }

    // An operator input on "zel-ctl" reaches the input sink.
    ASSERT_NO_FATAL_FAILURE(until([&] { return op.ctl.has_value(); }));
    const std::string move = R"({"t":"m","seq":1,"x":0.5,"y":0.25})";
    ASSERT_TRUE(op.endpoint->write_channel(
        *op.ctl, false,
        std::span(reinterpret_cast<const std::uint8_t*>(move.data()), move.size())));
    ASSERT_NO_FATAL_FAILURE(until([&] { return !media->sink->inputs.empty(); }));
    ASSERT_EQ(media->sink->inputs.size(), 1u);
    EXPECT_EQ(media->sink->inputs[0], core::InputMsg(core::input::Move{1, 0.5, 0.25}));
}

// The transport refuses a whole configuration for one URL it cannot take;
// the session leaves such URLs out, so the offer is still answered.
TEST_F(SessionOverTransport, ConfiguredIceUrlsTheTransportRefusesAreLeftOut) {
    proto::IceServerCfg bad;
    bad.urls = {"stun://bad.example"};
    proto::IceServerCfg bare;
    bare.urls = {"turn:127.0.0.1:3478"};  // no credentials
    context->ice_servers = {bad, bare};
    auto offer = op.endpoint->create_offer();
    ASSERT_TRUE(offer && *offer);
    start_session(sid(7));
    authorize(sid(7));
    answered();
    push(proto::SdpOffer{sid(7), *proto::Sdp::make((*offer)->text), b16(0x0F)});
    ASSERT_NO_FATAL_FAILURE(
        until([&] { return session->phase == core::SessionPhase::AwaitingContext; }));
    EXPECT_EQ(sent_of<proto::SdpAnswer>().size(), 1u);
}

// The operator's side closes first (as a browser tab does: SCTP ABORT and
// close_notify) and no session_end follows: the transport's end alone ends
// the active session, as ended by the operator, with its log and journal
// lines and nothing sent.
TEST_F(SessionOverTransport, AnOperatorThatClosesFirstEndsTheActiveSession) {
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    (void)log::install_global_output();
    log::set_sink_for_testing([&](std::string_view line) {
        std::lock_guard lock(log_mutex);
        log_lines.emplace_back(line);
    });
    struct RestoreLog {
        ~RestoreLog() { log::set_sink_for_testing({}); }
    } restore;

    auto offer = op.endpoint->create_offer();
    ASSERT_TRUE(offer && *offer);
    start_session(sid(8));
    authorize(sid(8));
    answered();
    push(proto::SdpOffer{sid(8), *proto::Sdp::make((*offer)->text), b16(0x0F)});
    ASSERT_NO_FATAL_FAILURE(
        until([&] { return session->phase == core::SessionPhase::AwaitingContext; }));
    auto answer = rtc::parse_answer(sent_of<proto::SdpAnswer>().at(0).sdp.text());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(op.endpoint->accept_answer(**offer, *answer));
    operator_context();
    ASSERT_NO_FATAL_FAILURE(until([&] { return session->phase == core::SessionPhase::Active; }));
    ASSERT_NO_FATAL_FAILURE(until([&] { return op.ctl.has_value(); }));

    ASSERT_TRUE(op.endpoint->disconnect());
    while (auto out = op.endpoint->poll_output()) {
        if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
            boost::system::error_code ec;
            op.socket.send_to(asio::buffer(t->data), transport::to_asio(t->destination), 0, ec);
        }
    }
    // Well before the transport's 15 s ICE watchdog.
    run_until([&] { return session_result.has_value(); }, std::chrono::seconds(10));
    ASSERT_TRUE(session_result.has_value()) << "the session outlived the operator's close";
    EXPECT_FALSE(*session_result);
    EXPECT_TRUE(sent_of<proto::SessionEnd>().empty());
    EXPECT_EQ(lines().back(), "SessionEnded { session_id: \"" + sid(8).text() +
                                  "\", reason: EndedByOperator, by_agent: false }");
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(std::count_if(log_lines.begin(), log_lines.end(),
                            [&](const std::string& l) {
                                return l.find("sessão encerrada sessao=\"" + sid(8).text() +
                                              "\" motivo=EndedByOperator") != std::string::npos;
                            }),
              1);
}

}  // namespace
}  // namespace zel::transport_ports
