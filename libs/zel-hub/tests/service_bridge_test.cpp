#include "zel/hub/service_bridge.hpp"

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "zel/agent_core/memory_ports.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "bridge_harness.hpp"

namespace zel::hub {
namespace {

using namespace ipc;
using namespace std::chrono_literals;
using ipc::testing::connect_far_end;
using ipc::testing::FarEnd;
using ipc::testing::kPatience;
using ipc::testing::LogLines;
using Names = std::vector<std::string>;

agent_core::ConsentRequest request_of(Names permissions) {
    agent_core::ConsentRequest request;
    request.session_id[0] = 7;
    request.name = "Ana";
    request.email = "ana@example.test";
    request.company = "Suporte";
    request.permissions = std::move(permissions);
    return request;
}

StatusWire status_named(std::string name) {
    StatusWire status;
    status.device_name = std::move(name);
    status.online = true;
    return status;
}

// A bridge with one helper attached.
struct Attached {
    ServiceBridge bridge{Bytes{'{', '}'}};
    std::jthread reader;
    std::unique_ptr<FarEnd> helper;  // goes first, which ends the reader

    Attached() { attach(); }
    void attach() {
        auto connected = connect_far_end();
        helper = std::move(connected.far);
        reader = bridge.attach(std::move(connected.reader), std::move(connected.writer));
    }
    // The helper goes away: the bridge's reader sees the end of the pipe.
    void helper_dies() {
        helper->close_writer();
        reader.join();
        helper.reset();
    }
};

auto ask_async(const ServiceBridge& bridge, Names permissions) {
    return std::async(std::launch::async, [bridge, permissions = std::move(permissions)] {
        return bridge.ask_consent(request_of(permissions));
    });
}

struct ReplyCase {
    const char* what;
    std::optional<Names> reply;
    std::optional<Names> granted;
};

TEST(ServiceBridgeConsent, AsksTheHelperAndKeepsOnlyRequestedNames) {
    const ReplyCase cases[] = {
        {"extra name dropped", Names{"view", "files", "mouse"}, Names{"view", "mouse"}},
        {"reply order kept", Names{"view", "mouse"}, Names{"view", "mouse"}},
        {"empty grant is no refusal", Names{}, Names{}},
        {"refusal", std::nullopt, std::nullopt},
    };
    Attached a;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = ask_async(a.bridge, {"mouse", "view"});
        auto ask = a.helper->next_as<msg::ConsentAsk>();
        EXPECT_EQ(ask.req.name, "Ana");
        EXPECT_EQ(ask.req.email, "ana@example.test");
        EXPECT_EQ(ask.req.company, "Suporte");
        EXPECT_EQ(ask.req.session_id[0], 7);
        EXPECT_EQ(ask.req.permissions, (Names{"mouse", "view"}));
        a.helper->send(msg::ConsentReply{ask.id, c.reply});
        ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.granted);
    }
}

TEST(ServiceBridgeConsent, TwoOpenQuestionsAnsweredOutOfOrder) {
    Attached a;
    auto first = ask_async(a.bridge, {"view"});
    const auto ask_first = a.helper->next_as<msg::ConsentAsk>();
    auto second = ask_async(a.bridge, {"mouse"});
    const auto ask_second = a.helper->next_as<msg::ConsentAsk>();
    EXPECT_EQ(ask_second.id, ask_first.id + 1);

    a.helper->send(msg::ConsentReply{ask_second.id, Names{"mouse"}});
    ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(second.get(), (Names{"mouse"}));
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    a.helper->send(msg::ConsentReply{ask_first.id + 100, Names{"view"}});  // unknown: dropped
    a.helper->send(msg::ConsentReply{ask_first.id, Names{"view"}});
    ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(first.get(), (Names{"view"}));
}

TEST(ServiceBridgeConsent, HelperDyingMidQuestionRefusesAtOnce) {
    Attached a;
    auto answer = ask_async(a.bridge, {"view"});
    (void)a.helper->next_as<msg::ConsentAsk>();
    a.helper_dies();
    // Well before the 600 s backstop.
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::nullopt);
    EXPECT_FALSE(a.bridge.helper_present());
}

TEST(ServiceBridgeConsent, NewHelperEndsTheOldQuestionAndNoHelperRefuses) {
    Attached a;
    auto answer = ask_async(a.bridge, {"view"});
    const auto ask = a.helper->next_as<msg::ConsentAsk>();
    auto old_reader = std::move(a.reader);
    auto old_helper = std::move(a.helper);
    a.attach();
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::nullopt);

    // The old reader ending leaves the new connection current.
    old_helper->send(msg::ConsentReply{ask.id, Names{"view"}});
    old_helper->close_writer();
    old_reader.join();
    EXPECT_TRUE(a.bridge.helper_present());

    a.bridge.shutdown();
    (void)a.helper->next_as<msg::Shutdown>();
    EXPECT_FALSE(a.bridge.helper_present());
    EXPECT_EQ(a.bridge.ask_consent(request_of({"view"})), std::nullopt);
}

TEST(ServiceBridgeStatus, LastStatusIsReplayedOnAttachAndSurvivesShutdown) {
    ServiceBridge bridge(Bytes{});
    bridge.set_status(status_named("first"));
    bridge.set_status(status_named("second"));
    for (int round = 0; round < 2; ++round) {
        auto connected = connect_far_end();
        auto reader = bridge.attach(std::move(connected.reader), std::move(connected.writer));
        EXPECT_EQ(connected.far->next_as<msg::Status>().status, status_named("second"));
        bridge.set_status(status_named("second"));
        EXPECT_EQ(connected.far->next_as<msg::Status>().status, status_named("second"));
        bridge.shutdown();
        (void)connected.far->next_as<msg::Shutdown>();
        EXPECT_EQ(bridge.send(msg::CaptureStop{}).error(), "auxiliar de sessão indisponível");
        connected.far->close_writer();
    }
}

TEST(ServiceBridgeFrames, FifthFrameIsDroppedWithOneKeyframeRequest) {
    Attached a;
    auto frames = a.bridge.start_capture();
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(a.helper->next_as<msg::CaptureStart>().settings, (Bytes{'{', '}'}));
    for (std::uint64_t pts = 0; pts < 5; ++pts)
        a.helper->send(msg::Frame{{Bytes{0, 0, 1, static_cast<std::uint8_t>(pts)}, pts, pts == 0}});
    (void)a.helper->next_as<msg::KeyframeRequest>();
    for (std::uint64_t pts = 0; pts < 4; ++pts) {
        auto unit = (*frames)->next_frame({});
        ASSERT_TRUE(unit.has_value() && unit->has_value());
        EXPECT_EQ((*unit)->pts_90khz, pts);
        EXPECT_EQ((*unit)->keyframe, pts == 0);
        EXPECT_EQ((*unit)->data.back(), pts);
    }
    a.helper->send(msg::Frame{{Bytes{0, 0, 1, 5}, 5, true}});
    std::optional<agent_core::AccessUnit> sixth;
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !sixth && std::chrono::steady_clock::now() < until;) {
        auto unit = (*frames)->next_frame({});
        ASSERT_TRUE(unit.has_value());
        sixth = std::move(*unit);
    }
    ASSERT_TRUE(sixth.has_value());
    EXPECT_EQ(sixth->pts_90khz, 5u);
    // Everything the reader sent for those frames is out by now: the next
    // message is our marker, not a second request.
    ASSERT_TRUE(a.bridge.send(msg::ReleaseAll{}).has_value());
    (void)a.helper->next_as<msg::ReleaseAll>();

    (*frames)->request_keyframe();
    (void)a.helper->next_as<msg::KeyframeRequest>();
    frames->reset();
    (void)a.helper->next_as<msg::CaptureStop>();
}

TEST(ServiceBridgeFrames, CaptureFailureAndLostHelperEndTheStream) {
    Attached a;
    auto failing = a.bridge.start_capture();
    ASSERT_TRUE(failing.has_value());
    (void)a.helper->next_as<msg::CaptureStart>();
    a.helper->send(msg::CaptureFailed{"codificador parou"});
    auto failed = (*failing)->next_frame({});
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         failed && std::chrono::steady_clock::now() < until;)
        failed = (*failing)->next_frame({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "captura no auxiliar: codificador parou");

    auto frames = a.bridge.start_capture();
    ASSERT_TRUE(frames.has_value());
    (void)a.helper->next_as<msg::CaptureStart>();
    a.helper_dies();
    auto gone = (*frames)->next_frame({});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text, "auxiliar de sessão saiu");
    frames->reset();  // its CaptureStop simply fails

    auto none = a.bridge.start_capture();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "auxiliar de sessão indisponível");
    auto no_input = a.bridge.open_input();
    ASSERT_FALSE(no_input.has_value());
    EXPECT_EQ(no_input.error(), "auxiliar de sessão indisponível");
}

TEST(ServiceBridgeFrames, OldStreamReleasedLeavesTheNewCaptureAlone) {
    Attached a;
    auto old_frames = a.bridge.start_capture();
    ASSERT_TRUE(old_frames.has_value());
    (void)a.helper->next_as<msg::CaptureStart>();
    auto frames = a.bridge.start_capture();
    ASSERT_TRUE(frames.has_value());
    (void)a.helper->next_as<msg::CaptureStart>();
    auto replaced = (*old_frames)->next_frame({});
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().text, "auxiliar de sessão saiu");

    old_frames->reset();
    ASSERT_TRUE(a.bridge.send(msg::ReleaseAll{}).has_value());
    (void)a.helper->next_as<msg::ReleaseAll>();  // no CaptureStop for the new capture
    a.helper->send(msg::Frame{{Bytes{0, 0, 1, 9}, 9, true}});
    std::optional<agent_core::AccessUnit> unit;
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !unit && std::chrono::steady_clock::now() < until;) {
        auto next = (*frames)->next_frame({});
        ASSERT_TRUE(next.has_value());
        unit = std::move(*next);
    }
    ASSERT_TRUE(unit.has_value());
    EXPECT_EQ(unit->pts_90khz, 9u);
}

TEST(ServiceBridgeInput, InputMessagesReachTheHelperInOrder) {
    Attached a;
    auto input = a.bridge.media_port()->open_input();
    ASSERT_TRUE(input.has_value());
    (void)a.helper->next_as<msg::InputOpen>();
    const agent_core::InputMsg key = agent_core::input::Key{true, "KeyA"};
    (*input)->input(key);
    (*input)->clipboard(Bytes{1, 2});
    (*input)->file(Bytes{3});
    (*input)->release_all();
    EXPECT_EQ(a.helper->next_as<msg::Input>().input, key);
    EXPECT_EQ(a.helper->next_as<msg::Clipboard>().bytes, (Bytes{1, 2}));
    EXPECT_EQ(a.helper->next_as<msg::FileChunk>().bytes, (Bytes{3}));
    (void)a.helper->next_as<msg::ReleaseAll>();
}

// A session that is cancelled never calls release all: dropping its input
// lets go at the helper of what went through it since the last release.
TEST(ServiceBridgeInput, DroppingTheInputLetsGoOfWhatItSentSinceTheLastRelease) {
    Attached a;
    const agent_core::InputMsg key = agent_core::input::Key{true, "ArrowUp"};
    struct Case {
        const char* name;
        bool sends_input;
        bool releases;
        bool release_on_drop;
    };
    const Case cases[] = {{"nothing sent", false, false, false},
                          {"a key held", true, false, true},
                          {"released already", true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto input = a.bridge.open_input();
            ASSERT_TRUE(input.has_value());
            (void)a.helper->next_as<msg::InputOpen>();
            if (c.sends_input) {
                (*input)->input(key);
                EXPECT_EQ(a.helper->next_as<msg::Input>().input, key);
            }
            if (c.releases) {
                (*input)->release_all();
                (void)a.helper->next_as<msg::ReleaseAll>();
            }
        }
        if (c.release_on_drop)
            (void)a.helper->next_as<msg::ReleaseAll>();
        // Nothing else came: the next message is this marker.
        ASSERT_TRUE(a.bridge.send(msg::CaptureStop{}).has_value());
        (void)a.helper->next_as<msg::CaptureStop>();
    }
}

// On a record socket each write of the bridge arrives as one record, so
// the records show how the frames were written.
TEST(ServiceBridgeInput, ABatchGoesOutInOneWriteAsTheSameFramesOneByOneWouldBe) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ServiceBridge bridge{Bytes{}};
    auto near = ipc_split(platform::pipe_adopt_socket(fds[0]));
    auto reader = bridge.attach(std::move(near.reader), std::move(near.writer));
    // Closed first, whatever fails: the bridge's reader then meets the end.
    struct FarRecords {
        int fd;
        ~FarRecords() { ::close(fd); }
    } far{fds[1]};
    auto next_record = [&] {
        Bytes record(1 << 16);
        const auto n = ::recv(far.fd, record.data(), record.size(), MSG_DONTWAIT);
        record.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return record;
    };
    auto input = bridge.open_input();
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(next_record(), ipc::testing::frames_of({msg::InputOpen{}}));

    const std::vector<agent_core::InputMsg> batch{
        agent_core::input::Move{1, 0.25, 0.75},
        agent_core::input::Button{true, agent_core::Button::Left},
        agent_core::input::Wheel{0, -120}, agent_core::input::Key{false, "KeyA"}};
    (*input)->input_batch(batch);
    const Bytes together = next_record();
    Bytes one_by_one;
    for (const auto& message : batch) {
        (*input)->input(message);
        const Bytes record = next_record();
        one_by_one.insert(one_by_one.end(), record.begin(), record.end());
    }
    EXPECT_EQ(together, one_by_one);
    EXPECT_TRUE(next_record().empty());
}

TEST(ServiceBridgeMessages, HelperMessagesAreDispatchedAndWrongOnesIgnored) {
    LogLines logs;
    Attached a;
    a.helper->send(msg::EndSession{});  // no handler yet: nothing happens
    a.helper->send(msg::InputFailed{"monitor não encontrado"});
    EXPECT_TRUE(logs.wait_for("WARN entrada no auxiliar falhou: monitor não encontrado"));
    std::promise<void> ended;
    a.bridge.set_end_session_handler([&] { ended.set_value(); });
    a.helper->send(msg::CaptureStart{Bytes{'x'}});
    a.helper->send(msg::Shutdown{});
    a.helper->send(msg::EndSession{});
    ASSERT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
    const std::string ignored = "WARN mensagem do auxiliar fora do papel; ignorada other=";
    EXPECT_TRUE(logs.contains(ignored + debug_form(msg::CaptureStart{Bytes{'x'}})));
    EXPECT_TRUE(logs.contains(ignored + debug_form(msg::Shutdown{})));
    EXPECT_TRUE(a.bridge.helper_present());
    a.helper_dies();
    EXPECT_FALSE(logs.contains("IPC do auxiliar")) << logs.all();  // a clean close is no warning
}

// A helper that floods the service with failures and messages it may not
// send costs the log one line of each kind per interval, then one line with
// the count of what was left out; the interval runs on the bridge's clock.
TEST(ServiceBridgeMessages, AHelpersFloodIsBoundedToOneLinePerKindAndInterval) {
    LogLines logs;
    auto clock = std::make_shared<agent_core::ManualClock>();
    ServiceBridge bridge{Bytes{}, clock};
    auto connected = connect_far_end();
    auto helper = std::move(connected.far);
    std::jthread reader = bridge.attach(std::move(connected.reader), std::move(connected.writer));
    std::atomic<int> ends{0};
    bridge.set_end_session_handler([&] { ++ends; });
    // The reader takes the messages in order: the EndSession after each
    // burst tells that the burst has been handled.
    const auto burst = [&](int n) {
        for (int k = 0; k < n; ++k) {
            helper->send(msg::InputFailed{"monitor não encontrado"});
            helper->send(msg::Shutdown{});
        }
        const int want = ends + 1;
        helper->send(msg::EndSession{});
        ASSERT_TRUE(zel::test::eventually([&] { return ends >= want; }, kPatience, 1ms));
    };
    const std::string failed = "WARN entrada no auxiliar falhou: monitor não encontrado";
    const std::string ignored = "WARN mensagem do auxiliar fora do papel; ignorada";
    burst(500);
    EXPECT_EQ(logs.count(failed), 1u);
    EXPECT_EQ(logs.count(ignored), 1u);
    EXPECT_EQ(logs.count("linhas do auxiliar omitidas"), 0u);

    clock->advance(kHelperLineInterval - 1ms);
    burst(10);
    EXPECT_EQ(logs.count(failed), 1u);

    clock->advance(1ms);
    burst(1);
    EXPECT_EQ(logs.count(failed), 2u);
    EXPECT_EQ(logs.count(ignored), 2u);
    EXPECT_EQ(
        logs.count({"WARN linhas do auxiliar omitidas", "tipo=\"InputFailed\"", "omitidas=509"}),
        1u)
        << logs.all();
    EXPECT_EQ(logs.count({"WARN linhas do auxiliar omitidas", "tipo=\"Shutdown\"", "omitidas=509"}),
              1u);

    // Lines left out when the helper goes are said then.
    burst(3);
    helper->close_writer();
    reader.join();
    EXPECT_EQ(logs.count({"linhas do auxiliar omitidas", "omitidas=3"}), 2u) << logs.all();
}

// A helper that goes and comes back within the interval (the manager
// relaunches it in seconds) gets no fresh budget: its lines of a kind stay
// at one per interval, and what was left out is still counted.
TEST(ServiceBridgeMessages, TheBudgetHoldsAcrossTheHelpersReconnects) {
    LogLines logs;
    auto clock = std::make_shared<agent_core::ManualClock>();
    ServiceBridge bridge{Bytes{}, clock};
    std::atomic<int> ends{0};
    bridge.set_end_session_handler([&] { ++ends; });
    const std::string failed = "WARN entrada no auxiliar falhou: monitor não encontrado";
    for (int life = 0; life < 5; ++life) {
        auto connected = connect_far_end();
        auto helper = std::move(connected.far);
        std::jthread reader =
            bridge.attach(std::move(connected.reader), std::move(connected.writer));
        for (int k = 0; k < 3; ++k)
            helper->send(msg::InputFailed{"monitor não encontrado"});
        const int want = ends + 1;
        helper->send(msg::EndSession{});
        ASSERT_TRUE(zel::test::eventually([&] { return ends >= want; }, kPatience, 1ms));
        helper->close_writer();
        reader.join();
        clock->advance(1s);
    }
    EXPECT_EQ(logs.count(failed), 1u) << logs.all();
    // The first life left two out, each later one three.
    EXPECT_EQ(logs.count({"linhas do auxiliar omitidas", "omitidas=2"}), 1u) << logs.all();
    EXPECT_EQ(logs.count({"linhas do auxiliar omitidas", "omitidas=3"}), 4u) << logs.all();

    // Once the interval has run out, the next helper's line is written.
    clock->advance(kHelperLineInterval);
    auto connected = connect_far_end();
    auto helper = std::move(connected.far);
    std::jthread reader = bridge.attach(std::move(connected.reader), std::move(connected.writer));
    helper->send(msg::InputFailed{"monitor não encontrado"});
    ASSERT_TRUE(zel::test::eventually([&] { return logs.count(failed) == 2; }, kPatience, 1ms))
        << logs.all();
    helper->close_writer();
    reader.join();
}

// One message of the helper at the channel's size costs the service's log a
// short line, whatever its kind: the text is cut, and the cut is said with
// the length left out.
TEST(ServiceBridgeMessages, OneHugeHelperMessageCostsTheLogLittle) {
    constexpr std::size_t kHuge = 16'000'000;
    constexpr std::size_t kLogBound = 64 * 1024;
    struct Case {
        const char* name;
        IpcMessage message;
        std::string expect;
    };
    std::string text(kHuge, 'x');
    text[0] = '\x1b';  // escaped in the line, which must not make it grow past the bound
    ConsentWire wrong;
    wrong.name = std::string(kHuge, 'y');
    const Case cases[] = {
        {"input failure", msg::InputFailed{text}, "WARN entrada no auxiliar falhou: "},
        {"wrong direction", msg::ConsentAsk{1, wrong}, "WARN mensagem do auxiliar fora do papel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines logs;
        Attached a;
        std::promise<void> ended;
        a.bridge.set_end_session_handler([&] { ended.set_value(); });
        a.helper->send(c.message);
        a.helper->send(msg::EndSession{});
        ASSERT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
        a.helper_dies();
        const std::string all = logs.all();
        EXPECT_EQ(logs.count(c.expect), 1u) << all.substr(0, 2000);
        EXPECT_EQ(logs.count("bytes omitidos"), 1u) << all.substr(0, 2000);
        EXPECT_LE(all.size(), kLogBound);
    }
}

// A helper's text is the helper's: it cannot add a line of its own to the
// service's log, nor reach a terminal that shows the log.
TEST(ServiceBridgeMessages, AHelpersFailureTextCannotForgeALogLine) {
    LogLines logs;
    Attached a;
    a.helper->send(msg::InputFailed{
        "teclado\n2026-03-01T08:05:09.000123Z ERROR serviço comprometido\r\x1b[2K\x07\xc2\x9b"});
    EXPECT_TRUE(logs.wait_for(
        "WARN entrada no auxiliar falhou: teclado\\n2026-03-01T08:05:09.000123Z ERROR serviço "
        "comprometido\\r\\u{1b}[2K\\u{7}\\u{9b}\n"))
        << logs.all();
    const std::string all = logs.all();
    EXPECT_EQ(all.find("\nERROR"), std::string::npos) << all;
    EXPECT_EQ(all.find("\n2026-03-01T08:05:09.000123Z ERROR"), std::string::npos) << all;
    for (const char raw : {'\r', '\x1b', '\x07'})
        EXPECT_EQ(all.find(raw), std::string::npos) << static_cast<int>(raw);
    a.helper_dies();
}

}  // namespace
}  // namespace zel::hub

namespace zel::hub {
namespace {

// A helper that stopped reading: its end of the socket is never read.
struct HungHelper {
    int raw = -1;
    platform::PipeHandle pipe;
    ServiceBridge bridge{Bytes{}};
    std::jthread reader;

    HungHelper() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        raw = fds[1];
        pipe = platform::pipe_adopt_socket(fds[0]);
        auto halves = ipc_split(pipe);
        reader = bridge.attach(std::move(halves.reader), std::move(halves.writer));
    }
    ~HungHelper() {
        reader.join();
        ::close(raw);
    }
    std::size_t unread() const {
        int queued = 0;
        ::ioctl(raw, FIONREAD, &queued);
        return static_cast<std::size_t>(queued);
    }
};

TEST(ServiceBridgeShutdown, AHelperThatStoppedReadingCannotHoldItUp) {
    for (const bool writer_stuck : {false, true}) {
        SCOPED_TRACE(writer_stuck ? "a writer stuck in the full pipe" : "the pipe full");
        HungHelper h;
        std::future<std::expected<void, std::string>> stuck;
        if (writer_stuck) {
            stuck = std::async(std::launch::async, [bridge = h.bridge] {
                return bridge.send(msg::Clipboard{Bytes(8 << 20, 0x55)});
            });
            // Bytes arriving means the writer is inside its write, lock held.
            const auto until = std::chrono::steady_clock::now() + kPatience;
            while (h.unread() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            ASSERT_GT(h.unread(), 0u);
        } else {
            const Bytes filler(8 << 20, 0x55);
            EXPECT_FALSE(platform::pipe_write_all_within(h.pipe, filler, 200ms).has_value());
        }
        const auto began = std::chrono::steady_clock::now();
        h.bridge.shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        EXPECT_FALSE(h.bridge.helper_present());
        if (writer_stuck) {
            ASSERT_EQ(stuck.wait_for(kPatience), std::future_status::ready);
            EXPECT_FALSE(stuck.get().has_value());
        }
    }
}

}  // namespace
}  // namespace zel::hub
