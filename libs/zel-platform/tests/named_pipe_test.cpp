// The pipe layer over real Unix-domain sockets: names, one server per name,
// who may connect, who may serve, and the read and write rules.

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "required_peers.hpp"
#include "zel/platform/named_pipe.hpp"

namespace zel::platform {
namespace {

using namespace std::chrono_literals;

const std::string kName = "\\\\.\\pipe\\kesto-host-0123456789abcdef0123456789abcdef";
const std::string kOther = "\\\\.\\pipe\\kesto-host-fedcba9876543210fedcba9876543210";

// A socket folder of the test's own, as the service's folder is: writable
// by its owner alone.
struct PipeDir {
    std::filesystem::path dir;
    PipeNamespace ns;
    PipeDir() {
        char tmpl[] = "/tmp/kesto-pipe-test-XXXXXX";
        EXPECT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        ns.dir = dir / "run";
        ns.server_owner = ::geteuid();
    }
    ~PipeDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::string self_sid() {
    return unix_user_sid(::geteuid());
}

struct Nobody {
    uid_t uid = 65534;
    gid_t gid = 65534;
};

Nobody nobody() {
    Nobody n;
    if (const passwd* pw = ::getpwnam("nobody")) {
        n.uid = pw->pw_uid;
        n.gid = pw->pw_gid;
    }
    return n;
}

// Another user exists only for root to become.
bool need_root() {
    return zel::test::require_conditions({zel::test::unmet_root("to run a peer as another user")});
}

// Becomes `user`; with `keep_dac`, keeps the right to pass file permissions,
// so only the socket's own credentials check can refuse it.
bool become(const Nobody& user, bool keep_dac) {
    if (keep_dac && ::prctl(PR_SET_KEEPCAPS, 1) != 0)
        return false;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
        return false;
    if (!keep_dac)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` in a child process as `user`; its result is the exit code.
int run_as(const Nobody& user, bool keep_dac, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(become(user, keep_dac) ? body() : 90);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(NamedPipe, NamesAndSidTexts) {
    const std::string prefix = "\\\\.\\pipe\\kesto-host-";
    const std::string hex = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(pipe_name_is_valid(prefix + hex));
    for (const auto& bad :
         {prefix + "0123456789ABCDEF0123456789abcdef", prefix + hex.substr(1), prefix + hex + "0",
          prefix + hex + "/", "\\\\.\\pipe\\kesto-hos-" + hex, "/run/kesto-host/kesto-host-" + hex,
          prefix + "../../../etc/passwdxxxxxx"}) {
        EXPECT_FALSE(pipe_name_is_valid(bad)) << bad;
        PipeDir d;
        auto created = pipe_server_create(bad, self_sid(), d.ns);
        ASSERT_FALSE(created);
        EXPECT_EQ(to_text(created.error()), "nome de pipe ou SID inválido");
        auto opened = pipe_client_connect(bad, d.ns);
        ASSERT_FALSE(opened);
        EXPECT_EQ(to_text(opened.error()), "nome de pipe inválido");
    }
    EXPECT_TRUE(user_sid_is_valid("S-1-5-18"));
    EXPECT_TRUE(user_sid_is_valid("S-1-5-21-1004336348-1177238915-682003330-512"));
    EXPECT_EQ(unix_user_sid(1000), "S-1-22-1-1000");
    for (const std::string& bad :
         {std::string("s-1-5-18"), std::string("S-1-5-x"), std::string("S-1"), std::string(),
          std::string("S-1-") + std::string(181, '1')})
        EXPECT_FALSE(user_sid_is_valid(bad)) << bad;
    EXPECT_TRUE(user_sid_is_valid(std::string("S-1-") + std::string(180, '1')));
    PipeDir d;
    // Well-formed, but naming no user of this system.
    for (auto sid : {"s-1-5-18", "S-1-5-21-1-2-3", "S-1-22-1-", "S-1-22-1-99999999999"}) {
        auto created = pipe_server_create(kName, sid, d.ns);
        ASSERT_FALSE(created) << sid;
        EXPECT_EQ(to_text(created.error()), "nome de pipe ou SID inválido");
    }
}

TEST(NamedPipe, OneServerOneClientAndTheSocketFileGoesWithTheListener) {
    PipeDir d;
    auto server = pipe_server_create(kName, self_sid(), d.ns);
    ASSERT_TRUE(server) << to_text(server.error());
    const auto path = d.ns.dir / "kesto-host-0123456789abcdef0123456789abcdef";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(d.ns.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    auto second = pipe_server_create(kName, self_sid(), d.ns);
    ASSERT_FALSE(second);
    EXPECT_EQ(to_text(second.error()), "Address already in use (os error 98)");

    // A client that comes before the wait is taken at once, even with no time.
    auto client = pipe_client_connect(kName, d.ns);
    ASSERT_TRUE(client) << to_text(client.error());
    auto accepted = pipe_accept_timeout(*server, 0s);
    ASSERT_TRUE(accepted) << to_text(accepted.error());
    EXPECT_EQ(accepted->process_id, static_cast<std::uint32_t>(::getpid()));
    auto own = current_session_id();
    ASSERT_TRUE(own);
    EXPECT_EQ(accepted->session_id, *own);
    EXPECT_NE(::stat(path.c_str(), &st), 0);  // no second client can come
    auto late = pipe_client_connect(kName, d.ns);
    ASSERT_FALSE(late);

    PipeStream a(accepted->pipe), b(*client);
    const std::uint8_t hello[] = {1, 2, 3};
    ASSERT_TRUE(write_all(a, hello));
    std::uint8_t got[3];
    ASSERT_TRUE(read_exact(b, got));
    EXPECT_EQ(got[2], 3);
}

TEST(NamedPipe, WaitTimesOutAndKeepsListening) {
    PipeDir d;
    auto server = pipe_server_create(kName, self_sid(), d.ns);
    ASSERT_TRUE(server);
    auto none = pipe_accept_timeout(*server, 0s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(to_text(none.error()), "auxiliar não conectou no prazo");
    none = pipe_accept_timeout(*server, 30ms);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, IoError::Kind::TimedOut);

    // A wait without limit (0xFFFFFFFF ms or more) ends when the client comes.
    std::jthread client([&] {
        auto c = pipe_client_connect(kName, d.ns);
        EXPECT_TRUE(c);
        if (c) {
            PipeStream s(*c);
            std::uint8_t one[1];
            (void)read_exact(s, one);
        }
    });
    auto accepted = pipe_accept_timeout(*server, std::chrono::milliseconds(0xFFFFFFFFLL));
    ASSERT_TRUE(accepted) << to_text(accepted.error());
    PipeStream s(accepted->pipe);
    const std::uint8_t one[] = {1};
    ASSERT_TRUE(write_all(s, one));
}

TEST(NamedPipe, DroppedServerLeavesNoSocketFile) {
    PipeDir d;
    {
        auto server = pipe_server_create(kName, self_sid(), d.ns);
        ASSERT_TRUE(server);
    }
    EXPECT_FALSE(std::filesystem::exists(d.ns.dir / "kesto-host-0123456789abcdef0123456789abcdef"));
    auto again = pipe_server_create(kName, self_sid(), d.ns);
    EXPECT_TRUE(again);
}

TEST(NamedPipe, FolderWritableByOthersIsRefused) {
    PipeDir d;
    std::filesystem::create_directories(d.ns.dir);
    ::chmod(d.ns.dir.c_str(), 0775);
    auto server = pipe_server_create(kName, self_sid(), d.ns);
    ASSERT_FALSE(server);
    EXPECT_EQ(to_text(server.error()), "pasta do pipe gravável por outros usuários");
}

TEST(NamedPipe, ClientOfAnotherUserIsRefused) {
    if (!need_root())
        return;
    const auto user = nobody();
    PipeDir d;
    // The session's user is "daemon": nobody is neither it nor the system.
    auto server = pipe_server_create(kName, unix_user_sid(1), d.ns);
    ASSERT_TRUE(server);
    const auto ns = d.ns;
    // Without any privilege the socket file's access refuses it.
    EXPECT_EQ(run_as(user, false,
                     [&] {
                         auto c = pipe_client_connect(kName, ns);
                         return !c && c.error() == IoError::os(EACCES) ? 0 : 1;
                     }),
              0);
    // Past the file's access, the server's credentials check drops it and
    // goes on waiting, here for a client of the system's user.
    const pid_t child = ::fork();
    if (child == 0) {
        if (!become(user, true))
            ::_exit(90);
        auto c = pipe_client_connect(kName, ns);
        if (!c)
            ::_exit(2);
        PipeStream s(*c);
        std::uint8_t b[1];
        auto n = s.read_some(b);
        ::_exit(n && *n == 0 ? 0 : 3);  // closed by the server
    }
    int child_status = -1;
    std::optional<std::expected<PipeHandle, IoError>> root_client;
    std::jthread after([&] {
        ::waitpid(child, &child_status, 0);
        root_client = pipe_client_connect(kName, ns);
    });
    auto accepted = pipe_accept_timeout(*server, 60s);
    after.join();
    EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_status;
    ASSERT_TRUE(accepted) << to_text(accepted.error());
    EXPECT_EQ(accepted->process_id, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(root_client && *root_client);
    // The session's user may connect as well.
    auto server2 = pipe_server_create(kOther, unix_user_sid(user.uid), d.ns);
    ASSERT_TRUE(server2);
    EXPECT_EQ(run_as(user, false, [&] { return pipe_client_connect(kOther, ns) ? 0 : 1; }), 0);
}

TEST(NamedPipe, ServerOfAnotherOwnerIsRefusedByTheClient) {
    if (!need_root())
        return;
    const auto user = nobody();
    PipeDir d;
    std::filesystem::create_directories(d.ns.dir);
    ASSERT_EQ(::chown(d.ns.dir.c_str(), user.uid, user.gid), 0);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const auto ns = d.ns;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (!become(user, false))
            ::_exit(90);
        auto server = pipe_server_create(kName, unix_user_sid(user.uid), ns);
        const char ok = server ? 'r' : 'x';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);  // until the parent is done
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');

    PipeNamespace expect_root = d.ns;
    expect_root.server_owner = 0;
    auto refused = pipe_client_connect(kName, expect_root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_text(refused.error()), "servidor do pipe fora da sessão de serviços");
    PipeNamespace expect_nobody = d.ns;
    expect_nobody.server_owner = user.uid;
    EXPECT_TRUE(pipe_client_connect(kName, expect_nobody));

    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct Connected {
    PipeDir d;
    PipeHandle server;
    PipeHandle client;
    Connected() {
        auto s = pipe_server_create(kName, self_sid(), d.ns);
        EXPECT_TRUE(s);
        auto c = pipe_client_connect(kName, d.ns);
        EXPECT_TRUE(c);
        auto a = pipe_accept_timeout(*s, 10s);
        EXPECT_TRUE(a);
        server = a->pipe;
        client = *c;
    }
};

TEST(NamedPipe, ReadsAndWritesMoveAtMost64KiBPerCall) {
    Connected p;
    std::vector<std::uint8_t> big(100000, 0x5A);
    std::jthread writer([&] {
        auto n = pipe_write_overlapped(p.server, big);
        ASSERT_TRUE(n);
        EXPECT_LE(*n, kPipeIoChunk);
        PipeStream s(p.server);
        EXPECT_TRUE(write_all(s, std::span(big).subspan(*n)));
    });
    std::vector<std::uint8_t> buf(100000);
    std::size_t total = 0;
    while (total < big.size()) {
        auto n = pipe_read_overlapped(p.client, std::span(buf).subspan(total));
        ASSERT_TRUE(n);
        ASSERT_GT(*n, 0u);
        EXPECT_LE(*n, kPipeIoChunk);
        total += *n;
    }
    EXPECT_EQ(buf, big);
}

TEST(NamedPipe, GonePeerIsEndOfStreamForReadsAndAnErrorForWrites) {
    Connected p;
    p.client = {};
    std::uint8_t buf[8];
    auto n = pipe_read_overlapped(p.server, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    auto w = pipe_write_overlapped(p.server, std::span(buf));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), IoError::os(EPIPE));
    PipeStream s(p.server);
    auto exact = read_exact(s, buf);
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().kind, IoError::Kind::UnexpectedEof);
}

TEST(NamedPipe, APeerThatNeverReadsCannotHoldABoundedWrite) {
    Connected p;  // the client never reads
    std::vector<std::uint8_t> big(8 * 1024 * 1024, 1);
    const auto w = pipe_write_all_within(p.server, big, 200ms);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, IoError::Kind::TimedOut);
    // Small writes that fit go through at once.
    Connected q;
    const std::uint8_t five[] = {1, 0, 0, 0, 64};
    EXPECT_TRUE(pipe_write_all_within(q.server, five, 200ms));
}

TEST(NamedPipe, ShutdownWakesABlockedReader) {
    Connected p;
    std::atomic<bool> woke = false;
    std::jthread reader([&] {
        std::uint8_t buf[4];
        auto n = pipe_read_overlapped(p.server, buf);
        woke = n && *n == 0;
    });
    pipe_shutdown(p.server);
    reader.join();
    EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace zel::platform
