// `kesto-host service helper` refusing what it is given on standard input,
// before it opens anything: the texts a user or the service's log sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "race_reports.hpp"
#include "zel/platform/named_pipe.hpp"

namespace {

// Runs the host program as `service helper` in a child process, gives it one bootstrap text on
// standard input and compares its exit status and standard error with fixed texts. The text from
// bootstrap() goes through one pipe, the error text comes back through another, and run_helper()
// returns both results as an Outcome. Its status stays -1 when a pipe cannot be made or the child
// does not exit normally.
struct Outcome {
    int status = -1;
    std::string err;
};

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    // End of file comes only when every write end is closed, so run_helper() closes its own err[1]
    // before calling this.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
}

Outcome run_helper(const std::string& input) {
    int in[2];
    int err[2];
    if (::pipe(in) != 0 || ::pipe(err) != 0)
        return {};
    std::vector<std::string> env = kesto::host::testing::program_race_reports().environment();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        ::dup2(in[0], 0);
        ::dup2(err[1], 2);
        ::close(in[1]);
        ::close(err[0]);
        // putenv keeps the pointer instead of copying, so the strings must live until execl; hence
        // the reference.
        for (auto& e : env)
            ::putenv(e.data());
        ::execl(KESTO_HOST_BIN, KESTO_HOST_BIN, "service", "helper", nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    Outcome out;
    // Drained before waitpid: a child that fills the pipe would otherwise block while the parent
    // waits for its exit.
    out.err = read_all(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kesto::host::testing::program_race_reports().expect_none();
    return out;
}

const std::string kHex32 = "0123456789abcdef0123456789abcdef";
const std::string kSecret = kHex32 + kHex32;

std::string bootstrap(std::string_view v, std::string_view pipe_hex, std::string_view secret,
                      std::string_view session, std::string_view extra = "") {
    // Version and session go in unquoted, as JSON numbers; `extra` lands before the closing brace
    // and brings its own comma.
    return fmt::format(R"({{"v":{},"pipe":"\\\\.\\pipe\\kesto-host-{}","secret":"{}","session":{}{}}})",
                       v, pipe_hex, secret, session, extra);
}

std::string own_session() {
    auto s = zel::platform::current_session_id();
    return s ? std::to_string(*s) : "0";
}

TEST(ServiceHelper, RefusesAMalformedBootstrap) {
    const std::string session = own_session();
    const std::string cases[] = {
        bootstrap("2", kHex32, kSecret, session),
        bootstrap("1", "0123456789ABCDEF0123456789abcdef", kSecret, session),
        bootstrap("1", kHex32, kSecret.substr(1), session),
        bootstrap("1", kHex32, kSecret, session, R"(,"x":1)"),
        // Only the first 4096 bytes are read: this one is cut inside.
        bootstrap("1", kHex32, kSecret, session, std::string(5000, ' ')),
    };
    for (const auto& input : cases) {
        const auto out = run_helper(input);
        EXPECT_EQ(out.status, 1) << input;
        EXPECT_EQ(out.err, "erro: quadro inválido: bootstrap inválido\n") << input;
    }
}

TEST(ServiceHelper, RefusesABootstrapOfAnotherSessionBeforeOpeningThePipe) {
    auto s = zel::platform::current_session_id();
    ASSERT_TRUE(s);
    // Nothing serves this pipe, so opening it first would give the "erro: pipe: " text of the next
    // test instead.
    const auto out = run_helper(bootstrap("1", kHex32, kSecret, std::to_string(*s + 1)));
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "erro: auxiliar fora da sessão para a qual foi lançado\n");
}

TEST(ServiceHelper, APipeThatIsNotThereFailsAtOnce) {
    const auto out = run_helper(bootstrap("1", kHex32, kSecret, own_session()));
    EXPECT_EQ(out.status, 1);
    // rfind from position 0 matches only a prefix; the rest of the message is left open.
    EXPECT_EQ(out.err.rfind("erro: pipe: ", 0), 0u) << out.err;
}

}  // namespace
