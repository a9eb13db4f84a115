#pragma once
// The operator's and the local user's sides of a console host session, shared
// by the end-to-end test and the demo: the host binary as a child with its
// standard streams in hand, the operator on the tests' signalling relay, the
// operator confirming a pairing, and probes of the X display.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "identity.hpp"
#include "pair.hpp"
#include "test_control_plane.hpp"
#include "zel/crypto/ed25519.hpp"
#include "zel/identity/operator_display.hpp"
#include "zel/proto/f5.hpp"

namespace kesto::host::test {

const zel::testsupport::TestPki& pki();
zel::crypto::Ed25519SigningKey seeded(std::uint8_t seed);
std::array<std::uint8_t, 16> b16(std::uint8_t v);

using Clock = std::chrono::steady_clock;

// The binary as a child with its three standard streams in the test's hands.
class HostChild {
  public:
    HostChild(std::string bin, std::vector<std::string> args, std::vector<std::string> env) {
        int in[2], out[2], err[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
            for (auto& e : env) ::putenv(e.data());
            std::vector<char*> argv;
            argv.push_back(bin.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(bin.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        readers_.emplace_back([this, fd = out[0]] { pump(fd, out_); });
        readers_.emplace_back([this, fd = err[0]] { pump(fd, err_); });
    }
    ~HostChild() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(30));
        }
        if (in_ >= 0) ::close(in_);
        for (auto& t : readers_) t.join();
    }
    void type(std::string_view line) { (void)!::write(in_, line.data(), line.size()); }
    // Waits until standard output (or error) holds `what` after `from`; its position.
    std::optional<std::size_t> wait_out(std::string_view what, std::chrono::seconds limit,
                                        std::size_t from = 0) {
        return wait_in(out_, what, limit, from);
    }
    std::optional<std::size_t> wait_err(std::string_view what, std::chrono::seconds limit,
                                        std::size_t from = 0) {
        return wait_in(err_, what, limit, from);
    }
    std::string out() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() {
        std::lock_guard lock(mutex_);
        return err_;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    // The exit status, or -1 (killed by a signal or not ended in time).
    int wait_exit(std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (!status_ && Clock::now() < until) {
            int ws = 0;
            if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
                status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_.value_or(-1);
    }

  private:
    void pump(int fd, std::string& into) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            into.append(buf, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
    }
    std::optional<std::size_t> wait_in(std::string& text, std::string_view what,
                                       std::chrono::seconds limit, std::size_t from) {
        std::unique_lock lock(mutex_);
        std::size_t at = std::string::npos;
        changed_.wait_for(lock, limit, [&] {
            at = text.find(what, from);
            return at != std::string::npos;
        });
        if (at == std::string::npos) return std::nullopt;
        return at;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    std::optional<int> status_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

// The operator on the relay: requests a session, signs its authorization,
// relays the browser's offer and countersigns the agent's context.
class OperatorSide {
  public:
    OperatorSide(zel::testsupport::TestControlPlane& plane, const DeviceIdentity& device,
                 std::string audience)
        : plane_(plane), relay_(plane.signaling()), device_(device), audience_(std::move(audience)) {}

    template <class T>
    std::optional<T> expect(const zel::proto::SessionId& id, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // In short waits, so that a stop asked for from outside is seen soon.
        const auto until = Clock::now() + limit;
        while (!(stop_ && stop_()) && Clock::now() < until) {
            auto m = relay_.next_where(
                [&](const zel::proto::Message& m) {
                    const auto* t = m.template get_if<T>();
                    return t && t->session_id == id;
                },
                std::chrono::milliseconds(200));
            if (m) return *m->template get_if<T>();
        }
        return std::nullopt;
    }
    // Ends every wait early once `stop` holds.
    void stop_when(std::function<bool()> stop) { stop_ = std::move(stop); }

    // Request, challenge, authorization: the host then asks its user.
    bool request_and_authorize(const zel::proto::SessionId& id);

    // The browser's offer in, the host's answer out, contexts exchanged.
    std::optional<std::string> offer(const zel::proto::SessionId& id, std::string sdp);

    // Who the next authorizations name as the operator.
    zel::identity::OperatorDisplay display{"Ana Souza", "ana@example.com", "Suporte Ltda"};

    void end(const zel::proto::SessionId& id) {
        relay_.send(zel::proto::Message{zel::proto::SessionEnd{id, zel::proto::SessionEndReason::EndedByOperator}});
    }

  private:
    zel::testsupport::TestControlPlane& plane_;
    zel::testsupport::TestSignalingRelay& relay_;
    const DeviceIdentity& device_;
    std::string audience_;
    zel::crypto::Ed25519SigningKey operator_key_ = seeded(60);
    std::function<bool()> stop_;
};

// Whether the key with that keycode is down on the display.
bool key_down(xcb_connection_t* c, xcb_keycode_t code);
// The pointer's place on the root window, or (-1, -1).
std::pair<int, int> pointer(xcb_connection_t* c, xcb_window_t root);

// The status poll's clock: at its first wait the operator types the code
// and fingerprint shown; the waits are short real ones.
class OperatorConfirms final : public PollClock {
  public:
    OperatorConfirms(zel::testsupport::TestControlPlane& plane, std::ostringstream& shown)
        : plane_(plane), shown_(shown) {}
    std::chrono::steady_clock::time_point now() const override { return Clock::now(); }
    boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds) override;

  private:
    zel::testsupport::TestControlPlane& plane_;
    std::ostringstream& shown_;
    bool confirmed_ = false;
};


}  // namespace kesto::host::test
