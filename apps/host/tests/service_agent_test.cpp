// The service's agent run: the live port's online flag and end requests, and
// the host status reaching the helper through the bridge.
#include "service/service_agent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "bridge_harness.hpp"
#include "config_load.hpp"
#include "env_guard.hpp"
#include "eventually.hpp"
#include "host_fixture.hpp"
#include "run_sync.hpp"
#include "runtime.hpp"
#include "service/live_port.hpp"
#include "service/service_tasks.hpp"
#include "store/records.hpp"
#include "store/secret_store.hpp"
#include "test_control_plane.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace {

namespace asio = boost::asio;
namespace core = zel::agent_core;
namespace net = zel::agent_net;
namespace hub = zel::hub;
namespace ipc = zel::ipc;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Serves both as the raw bytes for the expected message and, base64url encoded, as the session
// given to the live status, so the two forms must stay equal.
constexpr std::array<std::uint8_t, 16> kSession{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A signalling client whose events the test pushes from its own thread and
// whose sent messages it reads.
class ScriptedSignaling final : public core::SignalingPort {
  public:
    // The channel buffers 64 events, so a test can push several before anything receives them. It
    // is bound to the executor it is given, whose context must outlive this object.
    explicit ScriptedSignaling(asio::any_io_executor executor) : events_(std::move(executor), 64) {}

    // Reports success for every message and keeps it for the test to compare. The body never
    // suspends while it holds the lock, so the mutex is released on the thread that took it.
    asio::awaitable<std::expected<void, core::PortError>> send(zel::proto::Message message) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(message));
        changed_.notify_all();
        co_return std::expected<void, core::PortError>{};
    }
    // The tuple form hands over the error as a value instead of throwing. `operation_aborted` is
    // thrown on, while any other error, such as the one from a closed channel, becomes an empty
    // optional: the end of the stream.
    asio::awaitable<std::optional<core::F5Event>> recv() override {
        auto [ec, event] = co_await events_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::nullopt;
        co_return event;
    }

    // `try_send` never waits: it fails when the buffer is full or the channel is closed. A failed
    // assertion here leaves only `push`; the calling test is marked as failed but runs on.
    void push(core::F5Event event) { ASSERT_TRUE(events_.try_send(boost::system::error_code{}, std::move(event))); }
    void end() { events_.close(); }
    // Returns a copy made under the lock, so a test can walk through it while the agent's thread
    // goes on sending.
    std::vector<zel::proto::Message> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    bool wait_sent(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, ipc::testing::kPatience, [&] { return sent_.size() >= count; });
    }

  private:
    asio::experimental::concurrent_channel<void(boost::system::error_code, core::F5Event)> events_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<zel::proto::Message> sent_;
};

// A live port over a scripted client; the online changes the listener saw.
struct LivePortRig {
    // Declared first because the scripted client takes its executor during initialisation, and so
    // that it is destroyed last, after the port and the channel that use it.
    asio::io_context io;
    std::shared_ptr<ScriptedSignaling> signaling = std::make_shared<ScriptedSignaling>(io.get_executor());
    std::shared_ptr<LiveStatus> live = std::make_shared<LiveStatus>();
    std::shared_ptr<EndRequests> ends = std::make_shared<EndRequests>();
    LivePort port{signaling, live, ends};
    std::vector<bool> online;

    LivePortRig() {
        // Setting the listener already reports the current state, so `online` starts with one
        // `false` before a test pushes anything.
        live->set_listener([this](const LiveSnapshot& s) { online.push_back(s.online); });
    }
    // Drives the context on the test's own thread until one `port.recv()` has finished. The
    // coroutine writes to locals by reference, which works because the loop does not leave before
    // `done` is set. An event, an end request that will be handed on or the end of the stream must
    // be on its way, since the loop has no time limit.
    std::optional<core::F5Event> recv() {
        // The port's pump stays behind, so the context never runs dry.
        std::optional<core::F5Event> out;
        bool done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            out = co_await port.recv();
            done = true;
        }, asio::detached);
        while (!done) io.run_one();
        return out;
    }
};

TEST(LivePort, OnlineFlagPublishesOnlyOnChange) {
    LivePortRig rig;
    // Traced from the initial false: connected gives true, the first disconnected false, the
    // second changes nothing, connected gives true and stopped gives false. Five events thus add
    // four entries to the listener's first one.
    for (core::F5Event e : {core::F5Event{core::F5Connected{}}, core::F5Event{core::F5Disconnected{}},
                            core::F5Event{core::F5Disconnected{}}, core::F5Event{core::F5Connected{}},
                            core::F5Event{core::F5Stopped{}}})
        rig.signaling->push(e);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(rig.recv());
    rig.signaling->end();
    EXPECT_FALSE(rig.recv());  // the end of the stream is handed on
    // The first is the listener's own start; then one per change.
    EXPECT_EQ(rig.online, (std::vector<bool>{false, true, false, true, false}));
}

TEST(LivePort, EndRequestBecomesSessionEndOnlyWithASession) {
    LivePortRig rig;
    auto handler = end_request_handler(rig.ends);

    // No session: the request is dropped and the next real event comes.
    handler();
    // Pushed after the request, so a request that had not been dropped would show up as a message
    // where this event is expected.
    rig.signaling->push(core::F5Connected{});
    auto event = rig.recv();
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<core::F5Connected>(*event));
    EXPECT_TRUE(rig.signaling->sent().empty());

    // With a session: sent once to the operator and handed on as received.
    rig.live->set_session(zel::proto::encode_base64url(kSession), {"view"});
    // Nothing is pushed to the client this time, so the event received next can only come from the
    // request itself.
    handler();
    event = rig.recv();
    ASSERT_TRUE(event);
    const auto* message = std::get_if<zel::proto::Message>(&*event);
    ASSERT_TRUE(message);
    const zel::proto::Message expected =
        zel::proto::SessionEnd{zel::proto::SessionId(kSession), zel::proto::SessionEndReason::EndedByAgent};
    EXPECT_EQ(*message, expected);
    ASSERT_EQ(rig.signaling->sent().size(), 1u);
    EXPECT_EQ(rig.signaling->sent()[0], expected);

    // A handler that outlives its queue does nothing.
    auto orphan = end_request_handler(std::make_shared<EndRequests>());
    orphan();
}

// Made on the first call and kept for the whole process, so each test of the fixture writes the
// same certificate authority.
const zel::testsupport::TestPki& pki() {
    static const auto value = zel::testsupport::make_test_pki();
    return value;
}

class ServiceAgentTest : public testing::TempDirTest {
  protected:
    // The environment is cleared of network settings before the test's own values go in. The data
    // home, the CA file and the configuration all lie under `root_`, which keeps a run away from
    // the account's real files.
    void SetUp() override {
        TempDirTest::SetUp();
        env_.clear_network();
        env_.set("XDG_DATA_HOME", (root_ / "account").string());
        zel::testsupport::write_text_file(root_ / "ca.pem", pki().ca_pem);
        env_.set("SSL_CERT_FILE", (root_ / "ca.pem").string());
        // Doubled braces are how fmt writes a literal brace; the two single pairs take the root
        // public key and the data folder. The server entries name the loopback host, and
        // signalling never gets there because `start` replaces the client.
        write(root_ / "host.json",
              fmt::format(R"({{"servers":{{"agent_api":"https://127.0.0.1:1","auth_api":"https://127.0.0.1:1",)"
                          R"("signaling":"wss://127.0.0.1:1/ws"}},)"
                          R"("trust":{{"authz_root_public_key":"{}"}},"data_dir":"{}"}})",
                          zel::proto::encode_base64url(
                              zel::crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{9})
                                  .public_key()
                                  .bytes()),
                          data().string()));
    }
    std::filesystem::path data() const { return root_ / "data"; }

    // Runs the service agent run until the test ends the signalling.
    std::future<std::expected<void, std::string>> start(hub::ServiceBridge bridge, bool with_record) {
        auto config = load_config(root_ / "host.json");
        EXPECT_TRUE(config);
        if (with_record) {
            // The first and the last value come back in the status the helper receives; the first
            // test compares them there.
            EXPECT_TRUE(save_device_record({"AAECAwQFBgcICQoLDA0ODw", "EBESExQVFhcYGRobHB0eHw", "kid",
                                            std::string("Oficina Azul")},
                                           data()));
        }
        auto device = std::make_shared<const core::DeviceIdentity>(core::DeviceIdentity{
            {}, {}, {}, zel::crypto::Ed25519SigningKey::from_seed(std::array<std::uint8_t, 32>{1})});
        ServiceAgentPorts ports;
        std::promise<std::shared_ptr<ScriptedSignaling>> made;
        auto made_future = made.get_future();
        // `made` is a local of `start` taken by reference, which holds because `start` waits for
        // its value below. A promise takes one value, so the run may ask for a client only once.
        ports.spawn_signaling = [&made](asio::any_io_executor executor, net::F5Config, net::DeviceAuthContext)
            -> std::expected<SignalingLink, net::NetError> {
            auto fake = std::make_shared<ScriptedSignaling>(executor);
            made.set_value(fake);
            SignalingLink link;
            link.port = fake;
            link.shutdown = [fake]() -> asio::awaitable<void> { co_return; };
            return link;
        };
        // Shared because the coroutine fulfils it on a runtime thread after `start` has returned.
        // The other captures of the task are copies for the same reason.
        auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
        auto future = done->get_future();
        auto runtime = Runtime::start(2);
        EXPECT_TRUE(runtime) << runtime.error();
        runtime_ = std::move(*runtime);
        tasks_.emplace(runtime_->executor());
        tasks_->spawn([config = *config, device, bridge, ports, done]() -> asio::awaitable<void> {
            done->set_value(co_await service_agent_run(config, device, bridge, ports));
        });
        // Waits until the run has created its client, so a test can push events as soon as `start`
        // returns.
        signaling_ = made_future.get();
        return future;
    }
    void TearDown() override {
        // The tasks are stopped before the base class tears down, with up to 5 s to leave.
        // `tasks_` is empty when a test failed before it got to `start`.
        if (tasks_)
            tasks_->shutdown(5s);
        TempDirTest::TearDown();
    }

    zel::testsupport::EnvGuard env_;
    // Members are destroyed in reverse order: the tasks go before the runtime they run on, and the
    // environment is restored last.
    std::unique_ptr<Runtime> runtime_;
    std::optional<ServiceTasks> tasks_;
    std::shared_ptr<ScriptedSignaling> signaling_;
};

TEST_F(ServiceAgentTest, StatusReachesALateHelperAndFollowsTheConnection) {
    env_.set("COMPUTERNAME", "SALA-07");
    hub::ServiceBridge bridge(ipc::Bytes{'{', '}'});
    auto result = start(bridge, true);

    // The first status exists before any connection (the journal is opened
    // after it); a helper that comes later gets it at once.
    (void)zel::test::eventually([&] { return std::filesystem::exists(data() / "audit.log"); },
                                ipc::testing::kPatience, 5ms);
    auto connected = ipc::testing::connect_far_end();
    std::unique_ptr<ipc::testing::FarEnd> helper = std::move(connected.far);
    auto reader = bridge.attach(std::move(connected.reader), std::move(connected.writer));
    const ipc::StatusWire offline{"SALA-07", "Oficina Azul", "AAECAwQFBgcICQoLDA0ODw", false, std::nullopt};
    EXPECT_EQ(helper->next_as<ipc::msg::Status>().status, offline);

    // A reconnection cycle: exactly offline then online.
    signaling_->push(core::F5Connected{});
    auto online = offline;
    online.online = true;
    EXPECT_EQ(helper->next_as<ipc::msg::Status>().status, online);
    signaling_->push(core::F5Disconnected{});
    // The repeated event must publish nothing. A second offline status would be read below, where
    // online is expected.
    signaling_->push(core::F5Disconnected{});
    EXPECT_EQ(helper->next_as<ipc::msg::Status>().status, offline);
    signaling_->push(core::F5Connected{});
    EXPECT_EQ(helper->next_as<ipc::msg::Status>().status, online);

    // The user's end request with no session: nothing goes to the operator.
    helper->send(ipc::msg::EndSession{});
    signaling_->end();
    // Blocks until the run has returned. The end of the signalling stream counts as an error, even
    // when nothing else went wrong.
    auto ended = result.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "sinalização encerrada");
    // The last status was online, so the end of the run has to publish one more change.
    EXPECT_EQ(helper->next_as<ipc::msg::Status>().status, offline);
    for (const auto& m : signaling_->sent())
        EXPECT_NE(m.kind(), zel::proto::MessageKind::SessionEnd);
    // The far end is dropped before the join, so that the reader finds its connection gone and can
    // finish.
    helper.reset();
    reader.join();
}

// Without COMPUTERNAME (as on Linux) the computer is named by its host name;
// without "device.json" tenant and device id are null.
TEST_F(ServiceAgentTest, WithoutComputernameTheHostNameAndWithoutRecordNullMembers) {
    env_.unset("COMPUTERNAME");
    // The zeroed buffer and the length one short of its size leave a terminator in place even if
    // the name fills the rest.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    ASSERT_NE(host[0], '\0');
    hub::ServiceBridge bridge(ipc::Bytes{});
    auto result = start(bridge, false);
    signaling_->end();
    // The run is over before any helper attaches, so the status read below must come from what the
    // bridge has kept.
    ASSERT_FALSE(result.get());
    auto connected = ipc::testing::connect_far_end();
    std::unique_ptr<ipc::testing::FarEnd> helper = std::move(connected.far);
    auto reader = bridge.attach(std::move(connected.reader), std::move(connected.writer));
    EXPECT_EQ(helper->next_as<ipc::msg::Status>().status,
              (ipc::StatusWire{host, std::nullopt, std::nullopt, false, std::nullopt}));
    helper.reset();
    reader.join();
}

}  // namespace
}  // namespace kesto::host
