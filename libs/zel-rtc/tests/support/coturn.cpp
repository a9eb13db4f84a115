/*
 * Runs a real turnserver process on loopback for the tests. start() makes a temporary directory,
 * finds a free UDP port, forks and execs the server on it, then wait_ready() sends Binding
 * requests to that port until something comes back. The directory holds the server's log, which
 * log() reads, and the destructor stops the process before removing the directory, so a test must
 * read the log while the object is alive.
 */
#include "coturn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "zel/rtc/stun.hpp"

namespace zel::rtc::testsupport {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s;
}

// A UDP socket on 127.0.0.1 with a port of the kernel's choice.
struct Probe {
    // Opened before the constructor body runs. Close-on-exec keeps a test socket from leaking into
    // the server process.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;

    Probe() {
        auto any = loopback(0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            return;
        // bind() leaves the port in its argument at 0, so the number the kernel picked has to be
        // read back. If an earlier step fails, port stays 0.
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        port = ntohs(bound.sin_port);
    }
    ~Probe() {
        if (fd >= 0)
            ::close(fd);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
};

}  // namespace

bool Coturn::start() {
    char tmpl[] = "/tmp/zel-coturn-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return false;
    dir_ = tmpl;
    {
        Probe probe;  // a free port: the kernel's pick, released again
        // The end of this block closes the probe's socket, which frees the port before turnserver
        // binds it.
        port_ = probe.port;
    }
    auto log_path = (dir_ / "turnserver.log").string();
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--lt-cred-mech",
                                     "--user",
                                     std::string(kUser) + ":" + std::string(kPassword),
                                     "--realm",
                                     std::string(kRealm),
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-tcp",
                                     "--no-cli",
                                     "--allow-loopback-peers",
                                     "-p",
                                     std::to_string(port_),
                                     "--userdb=" + (dir_ / "users.db").string(),
                                     "--pidfile=" + (dir_ / "pid").string(),
                                     "--log-file",
                                     "stdout",
                                     "--simple-log"};
    pid_ = ::fork();
    if (pid_ == 0) {
        // The server is told to log to stdout, so pointing descriptors 1 and 2 at this file puts
        // its output where log() looks.
        int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // execvp needs a null-terminated array. The pointers refer to the strings in args, which
        // must stay unchanged until the call. If the exec fails, the child leaves with 127 and
        // wait_ready() sees it exit.
        argv.push_back(nullptr);
        ::execvp("turnserver", argv.data());
        ::_exit(127);
    }
    // A failed fork gives -1 and stops here, so waitpid is not called with -1, which would mean
    // any child.
    return pid_ > 0 && wait_ready();
}

Coturn::~Coturn() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        auto until = SteadyClock::now() + 10s;
        int status = 0;
        // 0 means the child still runs. It is asked every 20 ms for up to 10 s, then killed and
        // reaped.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (SteadyClock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(20000);
        }
    }
    if (!dir_.empty()) {
        // The error_code overload reports a failed removal without throwing from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string Coturn::log() const {
    std::ifstream in(dir_ / "turnserver.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Ready once it answers a STUN Binding request.
bool Coturn::wait_ready() {
    Probe socket;
    stun::Message m;
    m.transaction_id = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    auto request = stun::encode(m);
    auto to = loopback(port_);
    auto until = SteadyClock::now() + 20s;
    while (SteadyClock::now() < until) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so its pid may be reused; clearing it keeps the
            // destructor from signalling another process.
            pid_ = -1;
            return false;
        }
        (void)::sendto(socket.fd, request.data(), request.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{socket.fd, POLLIN, 0};
        // Waits at most 200 ms before sending again, since requests sent before the server has
        // bound its port are lost: about 100 tries in the 20 s.
        if (::poll(&p, 1, 200) > 0) {
            std::uint8_t buffer[1500];
            if (::recv(socket.fd, buffer, sizeof buffer, 0) > 0)
                return true;
        }
    }
    return false;
}

}  // namespace zel::rtc::testsupport
