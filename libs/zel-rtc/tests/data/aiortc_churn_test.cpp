// Channel churn against an independent WebRTC peer, aiortc (Python): it
// closes zel-bulk and opens a new one as soon as the old one reads closed,
// cycle after cycle, while the machine is kept busy; every new channel must
// open and echo a message. Our endpoint runs on real UDP inside a network
// namespace of the test's own. ZEL_AIORTC_CHURN_CYCLES sets the number of
// cycles (a longer run by hand); ZEL_SCTP_LINK_TRACE=1 prints our channel
// events and the peer's own SCTP log (every chunk, both ways) to stderr.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "chromium_peer.hpp"
#include "required_peers.hpp"
#include "zel/rtc/endpoint.hpp"

namespace zel::rtc::test {
namespace {

using std::chrono::milliseconds;

// Must be a full path, because Child starts it with posix_spawn, which doesn't search PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Returns nothing when the import works, otherwise the text naming what is missing. A missing
// interpreter also makes the shell command fail, so it is reported the same way.
std::optional<std::string> missing_aiortc() {
    const std::string cmd = std::string(kPython) + " -c 'import aiortc' 2>/dev/null";
    if (std::system(cmd.c_str()) == 0) {
        return std::nullopt;
    }
    return "python3-aiortc (aiortc, the independent WebRTC peer)";
}

// A child process with its standard input and output on pipes.
class Child {
  public:
    // On failure the members keep or get -1, which callers see through running(). Standard error
    // isn't redirected, so the child's log lands on the test's own stderr.
    explicit Child(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Without this the child would itself hold the writing end of its input and could never
        // see that input end.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            // The pointers borrow from argv, which outlives the call. posix_spawn doesn't change
            // the strings, and it needs the null entry at the end.
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. If it kept out[1] open, read_some would never see the
        // end of the output after the child exits.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        if (to_ >= 0) {
            close(to_);
        }
        if (from_ >= 0) {
            close(from_);
        }
        if (pid_ > 0) {
            // Closing the pipes doesn't stop a child that never reads, such as the busy loops, so
            // it is killed, and then waited for so that no zombie stays.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Tells that the start succeeded, not that the process is still alive.
    bool running() const { return pid_ > 0 && to_ >= 0 && from_ >= 0; }
    int output() const { return from_; }
    void write_all(std::string_view s) const {
        while (!s.empty()) {
            // A pipe may take fewer bytes than offered, so the rest is sent in further rounds.
            auto n = write(to_, s.data(), s.size());
            if (n <= 0) {
                return;
            }
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // What arrived on its output; false once it is closed.
    bool read_some(std::string& into) const {
        // One read of up to 4096 bytes, which blocks when nothing is there, so the caller polls
        // first. A message may arrive in pieces or several at once; take_message sorts that out.
        char buf[4096];
        auto n = read(from_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// Busy loops for the test's length, so that both peers are preempted.
class BusyMachine {
  public:
    explicit BusyMachine(int n) {
        for (int i = 0; i < n; ++i) {
            // Held by pointer because Child can be neither copied nor moved. Destroying the vector
            // kills the loops, also when an ASSERT leaves the test early.
            loops_.push_back(std::make_unique<Child>(
                std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"}));
        }
    }

  private:
    std::vector<std::unique_ptr<Child>> loops_;
};

// "<kind> <length>\n" and that many bytes, from the front of `buf`.
std::optional<std::pair<std::string, std::string>> take_message(std::string& buf) {
    const auto nl = buf.find('\n');
    if (nl == std::string::npos) {
        return std::nullopt;
    }
    const auto space = buf.find(' ');
    if (space == std::string::npos || space > nl) {
        return std::nullopt;
    }
    const auto length = std::stoul(buf.substr(space + 1, nl - space - 1));
    // An incomplete message leaves `buf` untouched for the next read. For "result 2\n{}" the
    // newline is at 8, so 8 + 1 + 2 = 11 bytes must be there, and those 11 are erased.
    if (buf.size() < nl + 1 + length) {
        return std::nullopt;
    }
    auto kind = buf.substr(0, space);
    auto body = buf.substr(nl + 1, length);
    buf.erase(0, nl + 1 + length);
    return std::pair{std::move(kind), std::move(body)};
}

// aiortc 1.4 offers its data section in the old form (DTLS/SCTP 5000 and
// a=sctpmap); written in today's (UDP/DTLS/SCTP webrtc-datachannel and
// a=sctp-port), which is all our endpoint reads. It reads either in answers.
std::string current_data_section(std::string sdp) {
    const auto m = sdp.find("m=application ");
    if (m == std::string::npos) {
        return sdp;
    }
    const auto proto = sdp.find(" DTLS/SCTP 5000", m);
    // The match must lie on the m= line itself, so that later text isn't rewritten. The 15 below
    // is the length of " DTLS/SCTP 5000"; the port it drops returns in a=sctp-port.
    if (proto != std::string::npos && proto < sdp.find('\n', m)) {
        sdp.replace(proto, 15, " UDP/DTLS/SCTP webrtc-datachannel");
    }
    const auto map = sdp.find("a=sctpmap:5000 webrtc-datachannel 65535");
    if (map != std::string::npos) {
        sdp.replace(map, 39, "a=sctp-port:5000");
    }
    return sdp;
}

TEST(AiortcPeer, ReopenedBulkChannelIsNeverClosedAtOnce) {
    // The test runs twice: the outer run checks the requirements and starts this same program in a
    // namespace, and the inner run does the work below.
    if (!in_namespace()) {
        if (zel::test::require_peers({zel::test::missing_program("unshare"),
                                      zel::test::missing_program("ip"), missing_aiortc()}) &&
            zel::test::require_conditions({zel::test::missing_user_namespaces()})) {
            // The filter repeats this test's name and must change with it, or the inner run would
            // select nothing.
            EXPECT_EQ(run_self_in_namespace(
                          "--gtest_filter=AiortcPeer.ReopenedBulkChannelIsNeverClosedAtOnce"),
                      0)
                << "the run inside the network namespace failed";
        }
        return;
    }
    const char* wanted = std::getenv("ZEL_AIORTC_CHURN_CYCLES");
    const int cycles = wanted ? std::atoi(wanted) : 150;
    const bool trace = std::getenv("ZEL_SCTP_LINK_TRACE") != nullptr;

    TestSockets sockets;
    ASSERT_TRUE(sockets.ok());
    auto made = make_endpoint({}, WallClock::now());
    ASSERT_TRUE(made);
    auto& ep = **made;
    ASSERT_TRUE(ep.add_local_candidate({CandidateType::Host, sockets.host, sockets.host, "udp"}));

    // Declared before the peer, so the load is already there during the handshake, and the peer is
    // destroyed first.
    BusyMachine busy(4);
    Child peer({kPython, ZEL_RTC_AIORTC_PEER, std::to_string(cycles)});
    ASSERT_TRUE(peer.running());

    const auto start = WallClock::now();
    // The default 150 cycles get 30 s + 150 * 0.2 s = 60 s.
    const auto deadline = start + std::chrono::seconds(30) + cycles * milliseconds(200);
    const auto stamp = [&] {
        return std::chrono::duration<double, std::milli>(WallClock::now() - start).count();
    };
    std::string from_peer;
    std::optional<std::string> result;
    // Holds the newest zel-bulk only, so data on other channels isn't echoed. The first open is
    // cycle 0, hence bulk_opens - 1 in the message below.
    std::optional<ChannelId> bulk;
    int bulk_opens = 0;
    bool peer_open = true;
    while (!result && peer_open && WallClock::now() < deadline) {
        auto wake = WallClock::now() + milliseconds(50);
        // Drains the endpoint until it hands out a Timeout. An echo written in this loop is
        // therefore sent before the test waits.
        while (true) {
            auto o = ep.poll_output();
            ASSERT_TRUE(o) << to_text(o.error());
            if (auto* t = std::get_if<Transmit>(&*o)) {
                sockets.send_to(t->destination, t->data);
            } else if (auto* e = std::get_if<Event>(&*o)) {
                if (auto* open = std::get_if<event::ChannelOpen>(e)) {
                    if (trace) {
                        std::fprintf(stderr, "%9.1f ours: open %u %s\n", stamp(), open->id,
                                     open->label.c_str());
                    }
                    if (open->label == "zel-bulk") {
                        bulk = open->id;
                        ++bulk_opens;
                    }
                } else if (auto* d = std::get_if<event::ChannelData>(e)) {
                    if (bulk && d->id == *bulk) {
                        auto w = ep.write_channel(d->id, d->binary, d->data);
                        EXPECT_TRUE(w && *w) << "echo on cycle " << bulk_opens - 1;
                    }
                } else if (auto* c = std::get_if<event::ChannelClose>(e)) {
                    if (trace) {
                        std::fprintf(stderr, "%9.1f ours: close %u\n", stamp(), c->id);
                    }
                }
            } else {
                // The endpoint's own timer may shorten the 50 ms wait but not lengthen it.
                wake = std::min(wake, std::get<Timeout>(*o).at);
                break;
            }
        }
        const auto wait = std::chrono::duration_cast<milliseconds>(wake - WallClock::now()).count();
        pollfd fds[2] = {{sockets.udp, POLLIN, 0}, {peer.output(), POLLIN, 0}};
        // A wake time already past gives a negative wait, which poll would take as no time limit,
        // so it is raised to 0.
        poll(fds, 2, static_cast<int>(std::max<long>(0, wait)));
        // revents doesn't change in here; the loop ends when the non-blocking recvfrom finds the
        // queue empty.
        while (fds[0].revents & POLLIN) {
            std::uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto n = recvfrom(sockets.udp, buf, sizeof buf, MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) {
                break;
            }
            (void)ep.handle_receive(
                {to_socket_addr(from), sockets.host, {buf, static_cast<std::size_t>(n)}},
                WallClock::now());
        }
        // A closed pipe can show as POLLHUP alone. Reading then returns false, which ends the
        // outer loop.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            peer_open = peer.read_some(from_peer);
            while (auto m = take_message(from_peer)) {
                if (m->first == "offer") {
                    auto offer = parse_offer(current_data_section(m->second));
                    ASSERT_TRUE(offer) << to_text(offer.error());
                    auto answer = ep.accept_offer(*offer);
                    ASSERT_TRUE(answer) << to_text(answer.error());
                    peer.write_all("answer " + std::to_string(answer->size()) + "\n" + *answer);
                } else if (m->first == "result") {
                    result = m->second;
                }
            }
        }
        (void)ep.handle_timeout(WallClock::now());
    }
    ASSERT_TRUE(result) << "the peer reported nothing";
    if (trace) {
        std::fprintf(stderr, "result %s\n", result->c_str());
    }
    // A new channel that closed before it opened and echoed names its cycle.
    EXPECT_NE(result->find("\"failed_at\": null"), std::string::npos) << *result;
    // The comma ends the number: with 15 cycles wanted, "cycles": 150 would otherwise match too.
    EXPECT_NE(result->find("\"cycles\": " + std::to_string(cycles) + ","), std::string::npos)
        << *result;
    // One channel from the start plus one for each cycle, so 151 opens for 150 cycles.
    EXPECT_EQ(bulk_opens, cycles + 1);
}

}  // namespace
}  // namespace zel::rtc::test
