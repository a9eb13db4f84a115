// The whole channel over the real pipe layer: create, connect, accept, both
// handshakes bound to the accepted client, messages both ways, and a bounded
// write to a helper that stopped reading.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "zel/ipc/handshake.hpp"
#include "zel/ipc/message.hpp"

namespace zel::ipc {
namespace {

using namespace std::chrono_literals;

const std::string kName = "\\\\.\\pipe\\kesto-host-00000000000000000000000000000abc";

struct Channel : ::testing::Test {
    std::filesystem::path root;
    platform::PipeNamespace ns;
    std::optional<IpcHalves> service;
    std::optional<IpcHalves> helper;

    void SetUp() override {
        char tmpl[] = "/tmp/kesto-channel-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        ns.dir = root / "run";
        ns.server_owner = ::geteuid();

        auto secret = secret_random();
        ASSERT_TRUE(secret);
        auto server = platform::pipe_server_create(kName, platform::unix_user_sid(::geteuid()), ns);
        ASSERT_TRUE(server) << platform::to_text(server.error());
        std::expected<void, IpcError> client_result;
        std::jthread helper_side([&] {
            auto pipe = platform::pipe_client_connect(kName, ns);
            ASSERT_TRUE(pipe);
            auto own = platform::current_session_id();
            ASSERT_TRUE(own);
            platform::PipeStream s(*pipe);
            client_result =
                ipc_handshake_client(s, *secret, *own, static_cast<std::uint32_t>(::getpid()));
            helper = ipc_split(*pipe);
        });
        auto accepted = platform::pipe_accept_timeout(*server, 60s);
        ASSERT_TRUE(accepted) << platform::to_text(accepted.error());
        platform::PipeStream s(accepted->pipe);
        auto result = ipc_handshake_server(s, *secret, accepted->session_id, accepted->process_id);
        ASSERT_TRUE(result) << to_text(result.error());
        service = ipc_split(accepted->pipe);
        helper_side.join();
        ASSERT_TRUE(client_result) << to_text(client_result.error());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

TEST_F(Channel, MessagesFlowBothWaysAfterTheHandshake) {
    ASSERT_TRUE(ipc_write_msg(service->writer, msg::KeyframeRequest{}));
    auto got = ipc_read_msg(helper->reader);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<msg::KeyframeRequest>(*got));

    VideoUnit unit;
    unit.data.assign(300000, 0x42);  // several system calls each way
    unit.pts_90khz = 3000;
    std::jthread capture([&] {
        EXPECT_TRUE(ipc_write_msg(helper->writer, msg::Frame{unit}));
        EXPECT_TRUE(ipc_write_msg(helper->writer, msg::EndSession{}));
    });
    got = ipc_read_msg(service->reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<msg::Frame>(*got).unit.data.size(), 300000u);
    got = ipc_read_msg(service->reader);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<msg::EndSession>(*got));

    // The helper's end gone: the service's reader sees the end at a boundary.
    capture.join();
    helper.reset();
    got = ipc_read_msg(service->reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), IpcError::closed());
}

TEST_F(Channel, AHelperThatStopsReadingCannotHoldTheShutdownWrite) {
    // The helper never reads again: fill what the socket holds, then the
    // bounded Shutdown gives up with a time-out instead of waiting.
    msg::FileChunk chunk{std::vector<std::uint8_t>(4 * 1024 * 1024, 7)};
    auto filled = ipc_write_msg_within(service->writer, chunk, 200ms);
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().kind, IpcError::Kind::Io);
    EXPECT_EQ(filled.error().io.kind, platform::IoError::Kind::TimedOut);
    auto shutdown = ipc_write_msg_within(service->writer, msg::Shutdown{}, 200ms);
    ASSERT_FALSE(shutdown);
    EXPECT_EQ(to_text(shutdown.error()), "E/S: escrita no pipe excedeu o prazo");
}

}  // namespace
}  // namespace zel::ipc
