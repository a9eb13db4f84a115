// The driver's rules on a scripted endpoint and a virtual clock.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "scripted_endpoint.hpp"
#include "zel/transport/driver.hpp"
#include "zel/transport/fingerprint.hpp"
#include "zel/transport/socket_address.hpp"
#include "zel/transport/stun.hpp"
#include "test_stun_server.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ScriptedEndpoint;

// Runs a Driver by hand against a scripted endpoint, so that its rules on offers, fingerprint
// binding, held events, sizes, channels, gathering and closing can be met in a chosen order.
// Commands go in through call() and endpoint events through feed(); both end in step(), which
// pumps the output and collects the driver's events in seen. Time is the fixture's now and moves
// only when a test assigns it. A closed driver does not reopen, so tests that walk a table of
// driver cases call make() for each one.
std::string offer_with(std::string fingerprint_lines) {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n" +
           fingerprint_lines +
           "a=setup:actpass\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
           "a=sctp-port:5000\r\n";
}

// Writes one byte value as hex pairs with colons between them and none after the last: ("sha-1",
// 0x11, 3) gives "a=fingerprint:sha-1 11:11:11" and a CRLF. The pair count is free so that tests
// can make fingerprints that are too short or too long.
std::string fingerprint_line(std::string algorithm, std::uint8_t fill, int pairs = 32, bool upper = false) {
    std::string line = "a=fingerprint:" + algorithm + " ";
    for (int i = 0; i < pairs; ++i)
        line += (upper ? fmt::format("{:02X}", fill) : fmt::format("{:02x}", fill)) + (i + 1 < pairs ? ":" : "");
    return line + "\r\n";
}

// The binary counterpart of fingerprint_line: filled(0x11) is the value that the 32 pairs of "11"
// in kGoodOffer stand for, so the two can be compared or made to differ by their fill byte.
Fingerprint filled(std::uint8_t fill) {
    Fingerprint f;
    f.fill(fill);
    return f;
}

const std::string kGoodOffer = offer_with(fingerprint_line("sha-256", 0x11));

struct DriverFixture : ::testing::Test {
    // Declared first so that it is destroyed after the channels and the driver that use it.
    asio::io_context io;
    rtc::Instant now = rtc::Instant{} + 1000s;
    // Points into the endpoint owned by the current driver. make() replaces both, so a copy of
    // this pointer taken before make() is no longer valid after it.
    ScriptedEndpoint* endpoint = nullptr;
    std::shared_ptr<ScriptedEndpoint::Log> log;
    std::shared_ptr<EventChannel> events;
    std::unique_ptr<Driver> driver;
    std::vector<DriverEvent> seen;

    void make(DriverSettings settings = {}, SocketMap sockets = {}) {
        seen.clear();
        // This overwrites whatever fingerprint the caller's settings had, so a test that looks at
        // Bound expects filled(0xAB).
        settings.local_fingerprint = filled(0xAB);  // as the handle computes it
        auto owned = std::make_unique<ScriptedEndpoint>();
        // The pointer and the log are taken before the endpoint is moved into the driver, as owned
        // is empty afterwards.
        endpoint = owned.get();
        log = owned->log;
        events = std::make_shared<EventChannel>(io, settings.limits.max_events);
        driver = std::make_unique<Driver>(std::move(owned), std::move(sockets), settings, events,
                                          [this] { return now; });
    }
    void SetUp() override { make(); }

    // One command through the driver, as the loop runs it, and its reply.
    template <class T, class Make>
    ReplyResult<T> call(Make make_command) {
        // The sender travels inside the command and the waiter stays here. The command is handled
        // synchronously and step() follows before the reply is read, so events the command caused
        // are already in seen when call() returns.
        auto reply = make_reply<T>(io.get_executor());
        driver->handle_command(make_command(std::move(reply.sender)));
        step();
        std::optional<ReplyResult<T>> out;
        // The reply can only be awaited in a coroutine, so a small one is spawned to store it in
        // out. Capturing by reference is fine because run() below finishes it before the locals
        // go.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await reply.waiter.wait(); }, asio::detached);
        // An io_context that has run out of work stays stopped, and run() would return at once on
        // the second call without this restart.
        io.restart();
        io.run();
        return std::move(*out);
    }
    std::expected<std::string, TransportError> accept(std::string sdp) {
        return call<std::expected<std::string, TransportError>>(
            [&](TextReply r) { return command::AcceptOffer{std::move(sdp), std::move(r)}; });
    }
    std::expected<void, TransportError> bind(Fingerprint f) {
        return call<std::expected<void, TransportError>>(
            [&](DoneReply r) { return command::BindFingerprint{f, std::move(r)}; });
    }
    std::expected<void, TransportError> candidate(std::string text) {
        return call<std::expected<void, TransportError>>(
            [&](DoneReply r) { return command::AddRemoteCandidate{std::move(text), std::move(r)}; });
    }
    std::expected<void, TransportError> video() {
        return call<std::expected<void, TransportError>>(
            [&](DoneReply r) { return command::SendVideo{0, {1, 2, 3}, std::move(r)}; });
    }
    std::expected<void, TransportError> send(ChannelKind kind) {
        return call<std::expected<void, TransportError>>(
            [&](DoneReply r) { return command::SendOnChannel{kind, {7}, std::move(r)}; });
    }
    // Feeds scripted endpoint events through the pump.
    void feed(rtc::Event event) {
        // The endpoint only queues the event; the driver meets it when step() pumps the output.
        endpoint->push(std::move(event));
        step();
    }
    void step() {
        (void)driver->pump_outputs();
        // The check comes before the events are drained, so that a completion it reports is seen
        // in the same step.
        driver->check_gathering_complete();
        events->try_receive([&](boost::system::error_code, DriverEvent e) { seen.push_back(std::move(e)); });
        while (events->try_receive([&](boost::system::error_code, DriverEvent e) { seen.push_back(std::move(e)); }))
            ;
    }
    template <class E>
    std::vector<E> all() const {
        std::vector<E> out;
        for (const auto& e : seen)
            if (auto* v = std::get_if<E>(&e))
                out.push_back(*v);
        return out;
    }
    void open_channel(rtc::ChannelId id, std::string label, bool ordered = true,
                      std::optional<std::uint16_t> retransmits = {}) {
        rtc::ChannelConfig config;
        config.label = label;
        config.ordered = ordered;
        config.max_retransmits = retransmits;
        // The open event carries just the id and the label. Ordering and retransmits are found in
        // the endpoint's table, so the channel has to be there before the event is fed.
        endpoint->channels[id] = config;
        feed(rtc::event::ChannelOpen{id, label});
    }
    void bind_all() {
        // Binding needs three values to agree: the peer's certificate, the fingerprint in the SDP
        // and the one given by the command, here all 0x11. The certificate is set before Connected
        // is fed. A failed ASSERT leaves this helper but not the test that called it.
        endpoint->peer_certificate = test::sha256_of(0x11);
        ASSERT_TRUE(accept(kGoodOffer));
        ASSERT_TRUE(bind(filled(0x11)));
        feed(rtc::event::Connected{});
        ASSERT_TRUE(driver->bound());
    }
    std::string closed_text() const {
        // An open driver gives "(aberto)", so comparing the text of a driver that did not close
        // fails with a readable value instead of reading an empty optional.
        return driver->close_reason() ? driver->close_reason()->text : std::string("(aberto)");
    }
};

TEST_F(DriverFixture, OfferStateMovesOnlyForward) {
    // A parse failure leaves the state at none; a corrected offer is accepted.
    auto bad = accept("não é SDP");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, TransportError::Kind::Sdp);
    // Once this offer is accepted the state is final for the session: a second offer, an own offer
    // and an answer are refused below, the last because no own offer is pending.
    auto answer = accept(kGoodOffer);
    ASSERT_TRUE(answer) << to_text(answer.error());
    EXPECT_EQ(*answer, "answer-sdp");
    EXPECT_EQ(to_text(accept(kGoodOffer).error()), "estado inválido: oferta já criada ou aceita");
    auto offer = call<std::expected<std::string, TransportError>>(
        [](TextReply r) { return command::CreateOffer{std::move(r)}; });
    EXPECT_EQ(to_text(offer.error()), "estado inválido: oferta já criada ou aceita");
    auto answer_reply = call<std::expected<void, TransportError>>(
        [](DoneReply r) { return command::ApplyAnswer{kGoodOffer, std::move(r)}; });
    EXPECT_EQ(to_text(answer_reply.error()), "estado inválido: não há oferta pendente");
    auto remote = call<std::optional<Fingerprint>>(
        [](ReplySender<std::optional<Fingerprint>> r) { return command::RemoteFingerprint{std::move(r)}; });
    // The first test is that a reply came, the second that it holds a fingerprint. The driver took
    // it from the accepted offer; no bind command was given.
    ASSERT_TRUE(remote && *remote);
    EXPECT_EQ(**remote, filled(0x11));
}

TEST_F(DriverFixture, AnOwnOfferIsUsedUpByItsAnswer) {
    auto remote = call<std::optional<Fingerprint>>(
        [](ReplySender<std::optional<Fingerprint>> r) { return command::RemoteFingerprint{std::move(r)}; });
    ASSERT_TRUE(remote);
    EXPECT_FALSE(*remote);  // nothing applied yet
    auto offer = call<std::expected<std::string, TransportError>>(
        [](TextReply r) { return command::CreateOffer{std::move(r)}; });
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer, "offer-sdp");
    auto apply = [&](std::string sdp) {
        return call<std::expected<void, TransportError>>(
            [&](DoneReply r) { return command::ApplyAnswer{std::move(sdp), std::move(r)}; });
    };
    // A bad answer uses up the offer: the good one after it finds nothing pending. This differs
    // from an incoming offer that fails to parse, which may be followed by a corrected one. The
    // driver stays open either way.
    EXPECT_EQ(apply("v=").error().kind, TransportError::Kind::Sdp);
    EXPECT_EQ(to_text(apply(kGoodOffer).error()), "estado inválido: não há oferta pendente");
    auto again = call<std::expected<std::string, TransportError>>(
        [](TextReply r) { return command::CreateOffer{std::move(r)}; });
    EXPECT_EQ(to_text(again.error()), "estado inválido: oferta já criada ou aceita");
    EXPECT_FALSE(driver->close_reason());
}

TEST_F(DriverFixture, RemoteCandidatesAreCountedOnlyWhenAccepted) {
    DriverSettings settings;
    // Two is small enough to show what counts: four empty texts and two refused candidates come
    // first, and two valid ones still fit after them.
    settings.limits.max_remote_candidates = 2;
    make(settings);
    // A text with nothing left after the blanks and the "a=" prefix is answered with success but
    // is not passed on, as the log's final count of two shows.
    for (auto empty : {"", "   \t", "a=", "  a=  "})
        EXPECT_TRUE(candidate(empty)) << empty;
    auto tcp = candidate("candidate:1 1 TCP 2122260223 10.0.0.2 9 typ host tcptype active");
    EXPECT_EQ(to_text(tcp.error()), "candidato ICE: só candidatos UDP são aceitos");
    EXPECT_EQ(candidate("candidate:lixo").error().kind, TransportError::Kind::Candidate);
    EXPECT_TRUE(candidate("a=candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host"));
    EXPECT_TRUE(candidate("candidate:2 1 UDP 2122260223 10.0.0.3 5000 typ host\r\n"));
    // This candidate is well formed; it is refused only because the two above have filled the
    // limit.
    EXPECT_EQ(to_text(candidate("candidate:3 1 udp 1 10.0.0.4 5000 typ host").error()),
              "candidato ICE: candidatos remotos demais");
    EXPECT_EQ(log->remote_candidates.size(), 2u);
}

TEST_F(DriverFixture, ClosingDropsCommandsButAnswersStatsAndClose) {
    auto closed = call<Closed>([](ReplySender<Closed> r) { return command::Close{std::move(r)}; });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(log->disconnected);
    EXPECT_EQ(driver->close_reason(), CloseReason::local());
    // The offer itself is good, so the error comes from the closed state. The command still gets a
    // reply, so its caller is not left waiting.
    EXPECT_EQ(accept(kGoodOffer).error().kind, TransportError::Kind::Closed);
    EXPECT_TRUE(call<DriverStats>([](ReplySender<DriverStats> r) { return command::Stats{std::move(r)}; }));
    EXPECT_TRUE(call<Closed>([](ReplySender<Closed> r) { return command::Close{std::move(r)}; }));
    // The disconnected endpoint then ends the loop; the reason recorded first stays.
    EXPECT_FALSE(driver->alive());
    EXPECT_EQ(driver->final_reason(), CloseReason::local());
}

// The peer closing first (close_notify, an SCTP ABORT or SHUTDOWN: the
// endpoint's Closed) ends the driver at once: the endpoint is disconnected,
// held events go, and the reason recorded first stays.
TEST_F(DriverFixture, APeersCloseEndsTheDriver) {
    struct Case {
        const char* name;
        // Brings a fresh driver into the state in which the peer's close arrives. The expected
        // reason is Remote unless this step has already closed the driver locally.
        std::function<void(DriverFixture&)> before;
        CloseReason reason;
    } cases[] = {
        {"while negotiating", [](DriverFixture& f) { ASSERT_TRUE(f.accept(kGoodOffer)); },
         CloseReason::remote()},
        {"with events held",
         [](DriverFixture& f) {
             f.open_channel(3, "zel-ctl");
             f.feed(rtc::event::ChannelData{3, true, {1}});
         },
         CloseReason::remote()},
        {"once bound, with ICE disconnected",
         [](DriverFixture& f) {
             f.bind_all();
             // An ICE disconnect alone would give the driver 15 seconds before it fails. The
             // peer's close has to end it without that wait.
             f.feed(rtc::event::IceStateChanged{rtc::IceState::Disconnected});
         },
         CloseReason::remote()},
        {"after a local close",
         [](DriverFixture& f) {
             f.call<Closed>([](ReplySender<Closed> r) { return command::Close{std::move(r)}; });
         },
         CloseReason::local()},
    };
    for (const auto& c : cases) {
        make();
        endpoint->silent_after_disconnect = true;  // the end must not wait for an endpoint error
        c.before(*this);
        // Binding and ICE changes in the setup may have delivered events. Clearing them makes the
        // check below speak only of what came after the close.
        seen.clear();
        feed(rtc::event::Closed{});
        feed(rtc::event::Closed{});  // close_notify after the ABORT
        EXPECT_TRUE(log->disconnected) << c.name;
        EXPECT_EQ(driver->final_reason(), c.reason) << c.name;
        EXPECT_TRUE(seen.empty()) << c.name;  // nothing held is released, nothing more delivered
        // The session's close is still answered.
        EXPECT_TRUE(call<Closed>([](ReplySender<Closed> r) {
            return command::Close{std::move(r)};
        })) << c.name;
    }
}

// The task itself: after the peer's close it sends the one Ended with Remote
// and returns, whether or not the disconnected endpoint reports an error.
TEST_F(DriverFixture, TheTaskEndsWithRemoteWhenThePeerCloses) {
    for (bool silent : {false, true}) {
        make();
        endpoint->silent_after_disconnect = silent;
        // The event is queued before run() starts, so the task finds the close on its own when it
        // reads the endpoint's output.
        endpoint->push(rtc::event::Closed{});
        auto commands = std::make_shared<CommandChannel>(io, kCommandQueue);
        auto datagrams = std::make_shared<DatagramChannel>(io, kDatagramQueue);
        bool returned = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await driver->run(commands, datagrams);
                returned = true;
            },
            asio::detached);
        // The second pass needs this, because the first one left the io_context stopped.
        io.restart();
        // Five seconds of real time is an upper bound; run_for returns earlier when no work is
        // left. The driver's own clock stands still meanwhile, so its end cannot depend on a
        // virtual deadline being reached.
        io.run_for(5s);
        EXPECT_TRUE(returned) << "silent " << silent;
        std::vector<CloseReason> ended;
        while (events->try_receive([&](boost::system::error_code, DriverEvent e) {
            if (auto* end = std::get_if<event::Ended>(&e))
                ended.push_back(end->reason);
        }))
            ;
        // Comparing with a list of one also catches a second Ended, for instance one for the close
        // and another for the endpoint's error.
        EXPECT_EQ(ended, std::vector<CloseReason>{CloseReason::remote()}) << "silent " << silent;
        // The test never closes this channel; run() does, so that later commands are not queued
        // for a driver that has gone.
        EXPECT_FALSE(commands->is_open());
    }
}

TEST_F(DriverFixture, VideoNeedsBindingThenAnH264SendingMedia) {
    // The session has no video at this point either, but the missing binding is what is reported:
    // it is checked first.
    EXPECT_EQ(to_text(video().error()), "fingerprint DTLS remoto ainda não vinculado ao contexto assinado");
    bind_all();
    EXPECT_EQ(to_text(video().error()), "estado inválido: sessão sem vídeo");
    auto keyframe = call<std::expected<void, TransportError>>(
        [](DoneReply r) { return command::RequestKeyframe{std::move(r)}; });
    EXPECT_EQ(to_text(keyframe.error()), "estado inválido: sem vídeo de entrada");

    struct Case {
        // The direction is checked as well as the codec: H264 on a media that only receives is
        // refused, and so is VP8 on one that sends. The lower-case "h264" is accepted, since the
        // name is compared without regard to case.
        rtc::Direction direction;
        std::string codec;
        const char* error;  // nullptr: sent
    } cases[] = {
        {rtc::Direction::RecvOnly, "H264", "estado inválido: vídeo negociado só para recebimento"},
        {rtc::Direction::SendOnly, "VP8", "estado inválido: H.264 não negociado"},
        {rtc::Direction::SendOnly, "h264", nullptr},
    };
    for (const auto& c : cases) {
        make();
        bind_all();
        // The event below has no codec list, so the media is put in the endpoint's table first for
        // the driver to look up.
        endpoint->medias["v"] = rtc::MediaInfo{"v", rtc::MediaKind::Video, c.direction,
                                               {rtc::Codec{96, c.codec, 90000, {}, {}, {}}}};
        feed(rtc::event::MediaAdded{"v", rtc::MediaKind::Video, c.direction});
        auto sent = video();
        if (c.error)
            EXPECT_EQ(to_text(sent.error()), c.error);
        else
            EXPECT_TRUE(sent);
    }
    // The count belongs to the driver made for the last case, the one that sent. Earlier cases had
    // drivers of their own.
    EXPECT_EQ(driver->stats().video_units_sent, 1u);
}

// ---- fingerprint binding ----

TEST(RemoteFingerprints, TheSdpRules) {
    auto good = fingerprint_line("sha-256", 0x11);
    // The cases cut up the good line by position. "a=fingerprint:sha-256 " is 22 characters, so
    // substr(22, size - 24) is the hex without its CRLF, used to end the line with a bare newline.
    // substr(24) also drops the first pair, which "G0" replaces. Repeating the same fingerprint is
    // accepted, but a different value or a second algorithm is refused even next to a good line.
    struct Case {
        std::string lines;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {fingerprint_line("SHA-256", 0xAB, 32, true), nullptr},
        {good + good, nullptr},
        {"a=fingerprint:sha-256 " + std::string(good.substr(22, good.size() - 24)) + "\n", nullptr},
        {good + fingerprint_line("sha-256", 0x22), "SDP com fingerprints DTLS divergentes"},
        {good + fingerprint_line("sha-1", 0x11, 20), "fingerprint DTLS com algoritmo não aceito: sha-1"},
        {fingerprint_line("sha-256", 0x11, 31), "fingerprint sha-256 com tamanho inválido"},
        {fingerprint_line("sha-256", 0x11, 33), "fingerprint sha-256 com tamanho inválido"},
        {"a=fingerprint:sha-256 G0" + good.substr(24), "a=fingerprint com hex inválido"},
        {good.substr(0, good.size() - 2) + ":\r\n", "a=fingerprint com hex inválido"},
        {"a=fingerprint:sha-256\r\n", "a=fingerprint malformado"},
        {"", "SDP remoto sem fingerprint DTLS (DTLS-SRTP obrigatório)"},
    };
    for (const auto& c : cases) {
        auto result = check_remote_fingerprints(offer_with(c.lines));
        if (c.error) {
            ASSERT_FALSE(result) << c.lines;
            // The texts in the table leave out the "SDP: " that to_text puts before an error of
            // this kind.
            EXPECT_EQ(to_text(result.error()), std::string("SDP: ") + c.error);
        } else {
            EXPECT_TRUE(result) << c.lines << to_text(result.error());
        }
    }
}

TEST_F(DriverFixture, AnSdpWithoutFingerprintClosesTheDriver) {
    // The error kind is the same as for text that does not parse, but the effect is not: a
    // description without a fingerprint closes the driver, so the good offer below comes too late.
    auto refused = accept(offer_with(""));
    EXPECT_EQ(refused.error().kind, TransportError::Kind::Sdp);
    EXPECT_EQ(driver->close_reason(),
              CloseReason::violation("SDP: SDP remoto sem fingerprint DTLS (DTLS-SRTP obrigatório)"));
    EXPECT_EQ(accept(kGoodOffer).error().kind, TransportError::Kind::Closed);
}

TEST_F(DriverFixture, BindsInEveryArrivalOrderAndReleasesHeldEventsInOrder) {
    enum Step { BindCmd, Sdp, Dtls };
    // next_permutation stops after the last order in sorting sequence, so the list has to start
    // sorted to go through all six. The enumerators are declared in that order, with values 0, 1
    // and 2.
    std::vector<Step> order = {BindCmd, Sdp, Dtls};
    do {
        make();
        // The certificate is there from the start. In the Dtls step it is the Connected event that
        // makes the driver consider it.
        endpoint->peer_certificate = test::sha256_of(0x11);
        open_channel(3, "zel-ctl");
        feed(rtc::event::ChannelData{3, true, {1}});
        feed(rtc::event::KeyframeRequest{"x"});
        feed(rtc::event::ChannelData{3, true, {2}});
        feed(rtc::event::IceStateChanged{rtc::IceState::Checking});  // never held
        // Five events were fed and one came out, the ICE state. The channel's opening, its two
        // messages and the keyframe request are held.
        ASSERT_EQ(seen.size(), 1u);
        for (auto step : order) {
            // Checked before each of the three steps, so neither one nor two of them may be
            // enough, whichever they are.
            EXPECT_FALSE(driver->bound());
            if (step == BindCmd)
                ASSERT_TRUE(bind(filled(0x11)));
            else if (step == Sdp)
                ASSERT_TRUE(accept(kGoodOffer));
            else
                feed(rtc::event::Connected{});
        }
        ASSERT_TRUE(driver->bound()) << order[0] << order[1] << order[2];
        // One ICE state, then Bound, then the four held events in the order they arrived. Bound
        // has to come first so that the session knows the peer is verified before it sees the
        // peer's data.
        ASSERT_EQ(seen.size(), 6u);
        EXPECT_TRUE(std::holds_alternative<event::IceStateChanged>(seen[0]));
        ASSERT_TRUE(std::holds_alternative<event::Bound>(seen[1]));
        EXPECT_EQ(std::get<event::Bound>(seen[1]).local_fingerprint, filled(0xAB));
        EXPECT_TRUE(std::holds_alternative<event::ChannelOpen>(seen[2]));
        EXPECT_EQ(std::get<event::ChannelData>(seen[3]).data, std::vector<std::uint8_t>{1});
        EXPECT_TRUE(std::holds_alternative<event::KeyframeRequested>(seen[4]));
        EXPECT_EQ(std::get<event::ChannelData>(seen[5]).data, std::vector<std::uint8_t>{2});
        // Once bound, events go straight through.
        feed(rtc::event::ChannelData{3, true, {3}});
        EXPECT_EQ(seen.size(), 7u);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(DriverFixture, EveryMismatchClosesWithoutBinding) {
    struct Case {
        const char* name;
        std::optional<rtc::DtlsFingerprint> certificate;
        // The fill byte of the fingerprint given by the command. Only the first case makes it
        // differ from the SDP's 0x11; in the others the certificate is what fails.
        std::uint8_t bound;
    } cases[] = {
        {"SDP differs from the bound one", test::sha256_of(0x11), 0x22},
        {"no peer certificate", std::nullopt, 0x11},
        {"certificate differs", test::sha256_of(0x33), 0x11},
        {"certificate not sha-256", rtc::DtlsFingerprint{"sha-1", std::vector<std::uint8_t>(32, 0x11)}, 0x11},
        {"certificate of 31 bytes", rtc::DtlsFingerprint{"sha-256", std::vector<std::uint8_t>(31, 0x11)}, 0x11},
    };
    for (const auto& c : cases) {
        make();
        endpoint->peer_certificate = c.certificate;
        // Connected and the offer come before the command, so the bind is the last piece and its
        // reply carries the verdict. Accepting the offer still succeeds, since there is nothing to
        // compare it with yet.
        feed(rtc::event::Connected{});
        ASSERT_TRUE(accept(kGoodOffer)) << c.name;
        auto reply = bind(filled(c.bound));
        EXPECT_EQ(reply.error().kind, TransportError::Kind::FingerprintMismatch) << c.name;
        EXPECT_EQ(driver->close_reason(), CloseReason::mismatch()) << c.name;
        EXPECT_FALSE(driver->bound());
        EXPECT_TRUE(all<event::Bound>().empty());
    }
    make();
    ASSERT_TRUE(bind(filled(0x11)));
    ASSERT_TRUE(bind(filled(0x11)));  // the same value again is fine
    // A different value is refused as a wrong state and not as a mismatch, because the command
    // conflicts with an earlier command and not with the peer.
    EXPECT_EQ(to_text(bind(filled(0x12)).error()), "estado inválido: fingerprint já vinculado");
}

TEST_F(DriverFixture, HeldEventsAreBounded) {
    DriverSettings settings;
    // The channel's opening and two messages make three, which fits. The ICE state in between is
    // delivered at once and takes no place, so the third message is the fourth held event and
    // closes the driver.
    settings.limits.max_pending_events = 3;
    make(settings);
    open_channel(1, "zel-bulk");
    for (int i = 0; i < 2; ++i)
        feed(rtc::event::ChannelData{1, true, {1}});
    feed(rtc::event::IceStateChanged{rtc::IceState::Checking});
    EXPECT_FALSE(driver->close_reason());
    feed(rtc::event::ChannelData{1, true, {1}});
    EXPECT_EQ(closed_text(), "eventos demais antes da vinculação do fingerprint");
}

// Before binding, held channel and media bytes are bounded too: two of the
// largest units the limits admit (8 MiB by default), so an unbound peer
// cannot make the driver hold 1024 video units of 4 MiB.
TEST_F(DriverFixture, HeldEventsAreBoundedInBytes) {
    EXPECT_EQ(max_pending_bytes(TransportLimits{}), 2u * 4194304u);
    TransportLimits small;
    // The units below are at most 10 bytes, so none breaks the limit on a single message; what
    // closes the driver is the sum. Two units of 10 give the bound of 20.
    small.max_ctl_message = small.max_bulk_message = small.max_access_unit = 10;  // 20 bytes held
    struct Held {
        bool video;  // else on zel-bulk
        std::size_t size;
    };
    struct Case {
        const char* name;
        TransportLimits limits;
        bool bound;
        std::vector<Held> held;
        // Index in held of the unit that goes over, or nothing if they all fit. With the small
        // limits, 10 + 10 fills the 20 bytes and one more byte at index 2 closes, while 10 + 9 + 1
        // is exactly 20 and stays open.
        std::optional<std::size_t> closes_at;
    } cases[] = {
        {"two 4 MiB units fit, a third closes",
         {},
         false,
         {{true, 4194304}, {true, 4194304}, {true, 4194304}},
         2},
        {"channel and video bytes count together",
         small,
         false,
         {{false, 10}, {true, 10}, {false, 1}},
         2},
        {"up to the bound exactly",
         small,
         false,
         {{true, 10}, {false, 9}, {false, 1}},
         std::nullopt},
        {"once bound nothing is held",
         {},
         true,
         {{true, 4194304}, {true, 4194304}, {true, 4194304}, {true, 4194304}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        DriverSettings settings;
        settings.limits = c.limits;
        make(settings);
        if (c.bound)
            bind_all();
        // The channel and the media are announced before any data, because data for an unknown
        // channel or media is dropped and would not be counted.
        open_channel(1, "zel-bulk");
        feed(rtc::event::MediaAdded{"v", rtc::MediaKind::Video, rtc::Direction::RecvOnly});
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            const auto& h = c.held[i];
            if (h.video)
                feed(rtc::event::MediaData{
                    "v", 96, 0, 90000, true,
                    std::make_shared<const std::vector<std::uint8_t>>(h.size, 1)});
            else
                feed(rtc::event::ChannelData{1, true, std::vector<std::uint8_t>(h.size, 1)});
            // Checked after each unit, so closing too early fails as well as closing too late. The
            // driver must also stay closed for any units after that index.
            const bool should_close = c.closes_at && i >= *c.closes_at;
            EXPECT_EQ(driver->close_reason().has_value(), should_close) << c.name << " after " << i;
        }
        if (c.closes_at) {
            EXPECT_EQ(closed_text(), "eventos demais antes da vinculação do fingerprint") << c.name;
        }
        if (!c.closes_at && !c.bound) {
            // Binding releases everything held, and the byte count starts over.
            bind_all();
            // Video and channel units are counted together, as the case that reaches this point
            // mixes both: one video unit and two messages.
            EXPECT_EQ(all<event::MediaData>().size() + all<event::ChannelData>().size(),
                      c.held.size())
                << c.name;
        }
    }
}

// The DTLS handshake refusing a certificate that is not the offered
// fingerprint is a mismatch; any other failure, whatever its text, ends the
// driver as failed in the engine's words.
TEST_F(DriverFixture, AHandshakeRefusingThePeersCertificateIsAMismatch) {
    const std::string mismatch_text(rtc::kPeerCertificateMismatch);
    // This differs from same_text only in its cause. Each of the two is tried both ways in, so
    // that neither path can decide by comparing the text.
    const rtc::Error refused{rtc::ErrorKind::Dtls, mismatch_text,
                             rtc::ErrorCause::PeerCertificateMismatch};
    const rtc::Error other{rtc::ErrorKind::Dtls, "handshake: alerta"};
    // The mismatch's text alone decides nothing.
    const rtc::Error same_text{rtc::ErrorKind::Dtls, mismatch_text};
    const rtc::Error sctp{rtc::ErrorKind::Sctp, "shutdown called in non-Established state"};
    struct Case {
        rtc::Error error;
        // An error can surface while a datagram is handed in or while output is read. The two
        // paths are set up through receive_error and poll_error, and must lead to the same close
        // reason.
        bool on_receive;  // else from the endpoint's output
        CloseReason closes;
    } cases[] = {
        {refused, false, CloseReason::mismatch()},
        {refused, true, CloseReason::mismatch()},
        {other, false, CloseReason::failed("motor WebRTC: DTLS: handshake: alerta")},
        {other, true, CloseReason::failed("motor WebRTC: DTLS: handshake: alerta")},
        {same_text, false, CloseReason::failed("motor WebRTC: DTLS: " + mismatch_text)},
        {same_text, true, CloseReason::failed("motor WebRTC: DTLS: " + mismatch_text)},
        {sctp, false,
         CloseReason::failed("motor WebRTC: SCTP: shutdown called in non-Established state")},
    };
    for (const auto& c : cases) {
        make();
        ASSERT_TRUE(accept(kGoodOffer)) << c.error.detail;
        if (c.on_receive) {
            endpoint->receive_error = c.error;
            // No step() follows: the error returned for the datagram has to end the driver within
            // this call.
            driver->handle_datagram(
                {*rtc::SocketAddr::parse("127.0.0.1:9999"), *rtc::SocketAddr::parse("127.0.0.1:40000"), {22, 1}});
        } else {
            endpoint->poll_error = c.error;
            step();
        }
        EXPECT_FALSE(driver->alive()) << c.error.detail;
        ASSERT_TRUE(driver->close_reason()) << c.error.detail;
        EXPECT_EQ(*driver->close_reason(), c.closes) << c.error.detail;
    }
}

TEST_F(DriverFixture, AFullEventQueueDropsMediaButClosesOnOtherEvents) {
    DriverSettings settings;
    // With room for two events, the four video units below leave two in the queue and two dropped.
    settings.limits.max_events = 2;
    make(settings);
    bind_all();  // Bound takes one place; the fixture drains it
    endpoint->medias["v"] = rtc::MediaInfo{"v", rtc::MediaKind::Video, rtc::Direction::SendRecv, {}};
    feed(rtc::event::MediaAdded{"v", rtc::MediaKind::Video, rtc::Direction::SendRecv});
    auto unit = std::make_shared<const std::vector<std::uint8_t>>(10, 1);
    for (int i = 0; i < 4; ++i) {
        // The loop pumps directly instead of calling feed(), because step() would drain the queue
        // and it would never fill.
        endpoint->push(rtc::event::MediaData{"v", 96, 0, 90000, true, unit});
        (void)driver->pump_outputs();  // the session does not read
    }
    EXPECT_EQ(driver->stats().media_units_dropped, 2u);
    // One keyframe request per dropped unit: later video may depend on the lost one, and a
    // keyframe lets decoding start again.
    EXPECT_EQ(log->keyframes, 2);
    EXPECT_FALSE(driver->close_reason());
    endpoint->push(rtc::event::KeyframeRequest{"v"});
    (void)driver->pump_outputs();
    // A keyframe request cannot be made up for the way video can, so with the queue still full the
    // driver closes instead of losing it.
    EXPECT_EQ(driver->close_reason(), CloseReason::backlog());
}

// ---- sizes and data channels ----

TEST_F(DriverFixture, ReceivedSizesAtTheirLimits) {
    // Each limit is tried at its exact value, which passes, and one byte above, which closes. The
    // expected text carries the size that was received.
    struct Case {
        const char* label;
        std::size_t size;
        std::string closes;  // empty: passes
    } cases[] = {
        {"zel-ctl", 65536, ""},
        {"zel-ctl", 65537, "mensagem de 65537 bytes acima do limite de 65536 em zel-ctl"},
        {"zel-bulk", 262144, ""},
        {"zel-bulk", 262145, "mensagem de 262145 bytes acima do limite de 262144 em zel-bulk"},
        {"video", 4194304, ""},
        {"video", 4194305, "unidade de acesso de 4194305 bytes acima do limite"},
    };
    for (const auto& c : cases) {
        make();
        bind_all();
        // Binding put a Bound event in seen. It is cleared so that the size checks below count
        // just the event for the message under test.
        seen.clear();
        if (std::string_view(c.label) == "video") {
            feed(rtc::event::MediaAdded{"v", rtc::MediaKind::Video, rtc::Direction::SendRecv});
            // Only data for the media that was announced is passed on; this id was not.
            feed(rtc::event::MediaData{"other", 96, 0, 90000, {}, std::make_shared<std::vector<std::uint8_t>>(1)});
            EXPECT_TRUE(seen.empty());  // another media: nothing
            // The timestamp is 48000 ticks of a 48000 Hz clock, which is one second. The session
            // gets it on the 90 kHz clock, so 90000 is expected below.
            feed(rtc::event::MediaData{"v", 96, 48000, 48000, {},
                                       std::make_shared<std::vector<std::uint8_t>>(c.size)});
        } else {
            open_channel(5, c.label);
            seen.clear();
            feed(rtc::event::ChannelData{5, true, std::vector<std::uint8_t>(c.size)});
        }
        if (c.closes.empty()) {
            EXPECT_FALSE(driver->close_reason()) << c.label << c.size;
            ASSERT_EQ(seen.size(), 1u);
            if (auto* media = std::get_if<event::MediaData>(&seen[0])) {
                EXPECT_EQ(media->time_90khz, 90000u);
            }
        } else {
            EXPECT_EQ(closed_text(), c.closes);
            // The oversized message is not delivered before the close; the session learns of it
            // from the reason.
            EXPECT_TRUE(seen.empty());
        }
    }
}

TEST_F(DriverFixture, OnlyTheTwoChannelsEachOnceOrderedAndReliable) {
    struct Case {
        const char* label;
        bool ordered;
        std::optional<std::uint16_t> retransmits;
    } refused[] = {
        {"ZEL-CTL", true, {}}, {"zel-ctl ", true, {}}, {"chat", true, {}},
        {"zel-bulk", false, {}}, {"zel-bulk", true, 3},
    };
    for (const auto& c : refused) {
        make();
        // Nothing is bound here, so a refused channel closes the driver as soon as it opens; it is
        // not held until binding. The label must match exactly, including case and trailing
        // blanks, and a known label is refused if the channel is unordered or limits its
        // retransmits.
        open_channel(1, c.label, c.ordered, c.retransmits);
        EXPECT_EQ(closed_text(), fmt::format("DataChannel não permitido: {}", c.label));
    }
    make();
    open_channel(1, "zel-ctl");
    // Closing frees the label: channel 2 may take "zel-ctl" after channel 1 has closed, while
    // channel 3 is refused because 2 is still open.
    feed(rtc::event::ChannelClose{1});
    feed(rtc::event::ChannelData{1, true, {9}});  // closed meanwhile: dropped
    open_channel(2, "zel-ctl");                   // a new one after the first closed
    EXPECT_FALSE(driver->close_reason());
    open_channel(3, "zel-ctl");
    EXPECT_EQ(closed_text(), "DataChannel não permitido: zel-ctl");
}

TEST_F(DriverFixture, SendingOnAChannel) {
    // No channel is open yet either, but the missing binding is reported first. The same send
    // fails for the channel once the driver is bound.
    EXPECT_EQ(send(ChannelKind::Bulk).error().kind, TransportError::Kind::FingerprintNotBound);
    bind_all();
    EXPECT_EQ(to_text(send(ChannelKind::Bulk).error()), "estado inválido: canal ainda não aberto");
    open_channel(4, "zel-bulk");
    EXPECT_TRUE(send(ChannelKind::Bulk));
    // The script's answer to a send: false means that the buffer is full, which the caller may try
    // again, and nullopt stands for an engine error.
    endpoint->channel_accepts = false;
    EXPECT_EQ(to_text(send(ChannelKind::Bulk).error()), "buffer de envio cheio; tente de novo");
    endpoint->channel_accepts = std::nullopt;
    EXPECT_EQ(send(ChannelKind::Bulk).error().kind, TransportError::Kind::Engine);
    // The endpoint forgets the channel without a close event, so the driver still has it as open
    // and learns the truth from the endpoint when it sends.
    endpoint->channels.erase(4);
    EXPECT_EQ(to_text(send(ChannelKind::Bulk).error()), "estado inválido: canal fechado");
    // Of the six sends above, only the one the endpoint took is counted.
    EXPECT_EQ(driver->stats().channel_messages_sent, 1u);
}

// ---- gathering on the virtual clock ----

TEST_F(DriverFixture, AStunServerThatNeverAnswersCostsTheGatheringDeadline) {
    testsupport::TestStunServerOptions silent;
    silent.answering = false;
    testsupport::TestStunServer server(silent);
    auto socket = std::make_shared<UdpSocket>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto local_address = from_asio(socket->local_endpoint());
    SocketMap sockets;
    sockets.emplace(local_address, socket);
    make({}, std::move(sockets));
    const auto start = now;
    std::size_t sent = 0;
    ResolvedIceServer v6 = ResolvedIceServer::stun(*rtc::SocketAddr::parse("[2001:db8::1]:3478"));
    driver->handle_command(command::StartGathering{{ResolvedIceServer::stun(server.address()), v6}});
    ASSERT_EQ(driver->stun_bindings().size(), 1u);  // none for the IPv6 server
    step();
    // Each send lands on the server before the next deadline is read.
    std::vector<std::pair<std::chrono::milliseconds, std::size_t>> expected = {{0ms, 1}, {500ms, 1}, {1500ms, 1}};
    // The virtual clock goes 0, 500, 1500 ms and then 3 s. The first three times bring a request
    // each; the last jump is the gathering deadline, which ends the wait without a fourth.
    for (auto [at, count] : expected) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(now - start), at);
        sent += count;
        // The request crosses a real socket, so the test waits for the server to have it before
        // moving the clock. sent is the running total: 1, 2, then 3.
        EXPECT_TRUE(server.wait_for_requests(sent)) << at.count();
        auto next = driver->next_deadline();
        ASSERT_TRUE(next);
        now = *next;
        driver->handle_timeout();
        step();
    }
    EXPECT_EQ(now - start, 3s);
    ASSERT_EQ(all<event::GatheringComplete>().size(), 1u);
    EXPECT_EQ(server.received().size(), 3u);  // nothing more after the deadline
    EXPECT_EQ(driver->stun_bindings()[0].attempts, 3u);
    // With the binding given up and gathering complete, no timer is left for the driver to wake up
    // for.
    EXPECT_FALSE(driver->next_deadline());
}

TEST_F(DriverFixture, AStunAnswerGivesAServerReflexiveCandidate) {
    auto local = *rtc::SocketAddr::parse("127.0.0.1:40000");
    auto server = *rtc::SocketAddr::parse("127.0.0.1:3478");
    // This socket is open but not bound to the address above. The driver knows it by its key in
    // the map, and the answers are handed in directly, so nothing has to arrive on it.
    auto socket = std::make_shared<UdpSocket>(io, asio::ip::udp::v4());
    SocketMap sockets;
    sockets.emplace(local, socket);
    make({}, std::move(sockets));
    driver->handle_command(command::StartGathering{{ResolvedIceServer::stun(server)}});
    // The answer has to carry the transaction id of the driver's own request, so it is read from
    // the binding.
    auto id = driver->stun_bindings()[0].transaction_id;
    auto mapped = *rtc::SocketAddr::parse("203.0.113.5:61000");
    auto answer = stun::build_stun_binding_success(id, mapped);
    // From another address first: not this binding's answer.
    driver->handle_datagram({*rtc::SocketAddr::parse("127.0.0.1:9999"), local, answer});
    // The id was right and the source was not, so both have to match before an answer is taken.
    EXPECT_FALSE(driver->stun_bindings()[0].done);
    driver->handle_datagram({server, local, answer});
    EXPECT_TRUE(driver->stun_bindings()[0].done);
    step();
    auto candidates = all<event::LocalCandidate>();
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_NE(candidates[0].candidate.find("203.0.113.5"), std::string::npos);
    ASSERT_EQ(log->local_candidates.size(), 1u);
    EXPECT_EQ(log->local_candidates[0].base, local);
    // The only binding is done, so gathering completes now. The clock has not moved: the deadline
    // is just an upper bound.
    EXPECT_EQ(all<event::GatheringComplete>().size(), 1u);
}

// Datagrams that arrived together are handed to the endpoint between one
// hold and one release of its acknowledgements, and what it answered in
// between leaves only once the batch is done, all of it.
TEST_F(DriverFixture, ABatchOfDatagramsIsAcknowledgedAndAnsweredTogether) {
    auto socket = std::make_shared<UdpSocket>(
        io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The read loop in arrived() stops when nothing is waiting; on a blocking socket its last
    // receive would hang.
    peer.non_blocking(true);
    const auto local = from_asio(socket->local_endpoint());
    const auto remote = from_asio(peer.local_endpoint());
    SocketMap sockets;
    sockets.emplace(local, socket);
    make({}, std::move(sockets));
    // Three datagrams wait here and a fourth is passed to the call directly, as the one that was
    // already taken from the queue. Their second bytes, 0 to 3, show the order.
    DatagramChannel queue(io, 16);
    for (std::uint8_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(queue.try_send(boost::system::error_code{},
                                   ReceivedDatagram{remote, local, {0x17, i}}));
    // Two answers waiting in the endpoint from the first datagram on.
    endpoint->outputs.push_back(rtc::Transmit{local, remote, {1}});
    endpoint->outputs.push_back(rtc::Transmit{local, remote, {2}});
    auto arrived = [&] {
        std::vector<std::uint8_t> got;
        std::array<std::uint8_t, 16> buffer{};
        boost::system::error_code ec;
        while (auto n = peer.receive(asio::buffer(buffer), 0, ec)) {
            if (ec)
                break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return got;
    };
    driver->serve_datagram_batch(queue, ReceivedDatagram{remote, local, {0x17, 0}});
    // One hold and one release enclose the four datagrams, so the batch took what was waiting in
    // the queue as well as its argument.
    EXPECT_EQ(log->receive_steps,
              (std::vector<std::string>{"hold", "d", "d", "d", "d", "release"}));
    EXPECT_EQ(arrived(), (std::vector<std::uint8_t>{1, 2}));
    ASSERT_EQ(log->received.size(), 4u);
    // The last entry is the last one queued, so the argument went first and the queue kept its
    // order.
    EXPECT_EQ(log->received[3].data, (std::vector<std::uint8_t>{0x17, 3}));
}

TEST_F(DriverFixture, IceDisconnectedFor15SecondsFails) {
    feed(rtc::event::IceStateChanged{rtc::IceState::Disconnected});
    auto since = now;
    // Ten of the 15 seconds pass before ICE recovers. The next disconnect then gets a full 15
    // seconds of its own and not the five that were left, as next_deadline() shows.
    now += 10s;
    feed(rtc::event::IceStateChanged{rtc::IceState::Connected});  // clears the watchdog
    EXPECT_FALSE(driver->next_deadline());
    feed(rtc::event::IceStateChanged{rtc::IceState::Disconnected});
    since = now;
    ASSERT_EQ(driver->next_deadline(), since + 15s);
    // The clock stands exactly on the deadline, not past it, and that is enough for the driver to
    // fail.
    now = since + 15s;
    driver->handle_timeout();
    EXPECT_EQ(driver->close_reason(), CloseReason::failed("ICE desconectado por mais de 15s"));
}

}  // namespace
}  // namespace zel::transport
