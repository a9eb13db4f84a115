// Someone who sees the operator's traffic copies its first connectivity
// check and resends it to the host from a socket of its own on 127.0.0.1,
// then sends the host a plaintext fatal alert from there every 20 ms all
// through the handshake, with the host as DTLS client and as server. The
// copy teaches the host nothing, and a pair it only answered would be no
// DTLS source either: the session binds, opens both channels and ends only
// when the session closes it.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "signalled_candidate.hpp"
#include "socket_operator.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// A plaintext fatal alert (handshake_failure) at epoch 0.
const Bytes kFatalAlert = {21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 5, 0, 2, 2, 40};

bool is_check(const Bytes& d) {
    return d.size() >= 20 && d[0] == 0x00 && d[1] == 0x01;
}

bool is_answer(const Bytes& d) {
    return d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01;
}

// Beside the operator, the copier's socket: it resends the operator's first
// check to the host, then alerts every round.
struct Copier {
    asio::ip::udp::socket socket;
    std::optional<Bytes> copied;
    std::optional<rtc::SocketAddr> host;
    int alerts = 0;

    explicit Copier(asio::io_context& io)
        : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    void watch(const rtc::Transmit& t) {
        if (!copied && is_check(t.data)) {
            copied = t.data;
            host = t.destination;
        }
    }

    void copy_and_alert() {
        if (!copied)
            return;
        boost::system::error_code ec;
        if (alerts == 0)
            socket.send_to(asio::buffer(*copied), to_asio(*host), 0, ec);
        socket.send_to(asio::buffer(kFatalAlert), to_asio(*host), 0, ec);
        ++alerts;
    }
};

// What one session of the host with the operator came to.
struct Outcome {
    std::optional<CloseReason> ended;
    bool bound = false;
    int open = 0;
    std::vector<std::string> failures;
};

// One session between a fresh host and `op` (already pumping), the host as
// DTLS client or server: once both channels are open, `on_up` runs and the
// host closes `linger` later; `on_end` runs when the session is over.
void run_session(asio::io_context& io, SocketOperator& op, bool host_is_client,
                 std::chrono::milliseconds linger, const std::function<void()>& on_up,
                 const std::function<void()>& on_end, Outcome& out) {
    TransportConfig config;
    config.local_addrs = {rtc::IpAddr::v4(127, 0, 0, 1)};
    auto spawned = TransportHandle::spawn(io.get_executor(), config);
    ASSERT_TRUE(spawned) << to_text(spawned.error());
    auto handle = std::move(*spawned);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto setup = [&](std::string text) {
                for (auto at = text.find("a=setup:actpass");
                     !host_is_client && at != std::string::npos; at = text.find("a=setup:actpass"))
                    text.replace(at, 15, "a=setup:active");
                return text;
            };
            if (!co_await op.connect(*handle, out.failures, setup))
                co_return;
            asio::steady_timer after(io);
            while (auto next = co_await handle->next_event()) {
                out.bound = out.bound || std::holds_alternative<event::Bound>(*next);
                if (std::holds_alternative<event::ChannelOpen>(*next) && ++out.open == 2) {
                    on_up();
                    after.expires_after(linger);
                    co_await after.async_wait(asio::use_awaitable);
                    co_await handle->close();
                }
                if (auto* end = std::get_if<event::Ended>(&*next)) {
                    out.ended = end->reason;
                    break;
                }
            }
            op.stop = true;
            on_end();
            handle.reset();
        },
        asio::detached);
    io.run_for(10s);
}

void expect_closed_by_the_host(asio::io_context& io, const Outcome& out) {
    EXPECT_TRUE(out.failures.empty()) << out.failures.front();
    EXPECT_TRUE(out.bound);
    EXPECT_EQ(out.open, 2);
    ASSERT_TRUE(out.ended) << "the driver did not end";
    EXPECT_EQ(*out.ended, CloseReason::local()) << debug_text(*out.ended);
    EXPECT_TRUE(io.stopped());
}

TEST(TransportCopiedCheck, TheOperatorsCheckResentFromAnotherPortEndsNothing) {
    for (bool host_is_client : {true, false}) {
        SCOPED_TRACE(host_is_client ? "host as DTLS client" : "host as DTLS server");
        asio::io_context io;
        SocketOperator op(io);
        Copier copier(io);
        op.on_transmit = [&](const rtc::Transmit& t) {
            copier.watch(t);
            return true;
        };
        op.on_round = [&] { copier.copy_and_alert(); };
        asio::co_spawn(io, op.pump(), asio::detached);

        // Both channels up; the alerts go on a while longer.
        Outcome out;
        ASSERT_NO_FATAL_FAILURE(run_session(
            io, op, host_is_client, 500ms, [] {},
            [&] {
                boost::system::error_code ignored;
                copier.socket.close(ignored);
            },
            out));
        EXPECT_GT(copier.alerts, 0);
        expect_closed_by_the_host(io, out);
    }
}

// The same copier, but quicker than the operator (whose datagrams take
// 15 ms more) and relaying both ways: the host's check to the copier's
// port goes on to the operator, and the operator's answer back, so the
// host's check on that pair succeeds. Its plaintext alerts then come from
// a checked address, but not from where the operator's handshake flights
// come: the handshake goes on, in both DTLS roles, run after run.
struct RelayingCopier {
    asio::ip::udp::socket socket;
    rtc::SocketAddr peer;  // the operator
    std::optional<rtc::SocketAddr> host;
    // Every check the operator sends the host, not only the first.
    bool every = false;
    int checks_relayed = 0;
    int answers_relayed = 0;
    int alerts = 0;

    RelayingCopier(asio::io_context& io, rtc::SocketAddr operator_address)
        : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          peer(operator_address) {}

    void watch(const rtc::Transmit& t) {
        if (is_check(t.data) && (!host || (every && t.destination == *host))) {
            host = t.destination;
            send(t.data, *host);
        }
    }

    void send(const Bytes& d, const rtc::SocketAddr& to) {
        boost::system::error_code ec;
        socket.send_to(asio::buffer(d), to_asio(to), 0, ec);
    }

    void alert() {
        if (host) {
            send(kFatalAlert, *host);
            ++alerts;
        }
    }

    asio::awaitable<void> relay() {
        Bytes buffer(2048);
        asio::ip::udp::endpoint from;
        for (;;) {
            auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                              asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            const Bytes d(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            const auto source = from_asio(from);
            if (host && source == *host) {
                checks_relayed += is_check(d);
                send(d, peer);
            } else if (host && source == peer) {
                answers_relayed += is_answer(d);
                send(d, *host);
            }
        }
    }
};

TEST(TransportCopiedCheck, ACopiedCheckRelayedBothWaysEndsNoHandshake) {
    constexpr int kRuns = 5;
    for (bool host_is_client : {true, false}) {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(fmt::format(
                "{}, run {}", host_is_client ? "host as DTLS client" : "host as DTLS server", run));
            asio::io_context io;
            SocketOperator op(io);
            op.delay = 15ms;
            RelayingCopier copier(io, op.address);
            bool up = false;
            op.on_transmit = [&](const rtc::Transmit& t) {
                copier.watch(t);
                return true;
            };
            op.on_round = [&] {
                if (!up)
                    copier.alert();
            };
            asio::co_spawn(io, op.pump(), asio::detached);
            asio::co_spawn(io, copier.relay(), asio::detached);

            Outcome out;
            ASSERT_NO_FATAL_FAILURE(run_session(
                io, op, host_is_client, 100ms, [&] { up = true; },
                [&] {
                    boost::system::error_code ignored;
                    copier.socket.close(ignored);
                },
                out));
            // The relay worked: the host checked the copier's port, and the
            // operator's answer came back through it.
            EXPECT_GT(copier.checks_relayed, 0);
            EXPECT_GT(copier.answers_relayed, 0);
            EXPECT_GT(copier.alerts, 0);
            expect_closed_by_the_host(io, out);
        }
    }
}

// The quicker relaying copier again, but what it sends the host from its
// port once the handshake runs looks like the operator's: one of the
// operator's own DTLS datagrams replayed, or a made-up epoch-0 Certificate
// fragment, then one plaintext fatal alert. Neither moves the handshake off
// the pair ICE chose, in both DTLS roles, run after run.
TEST(TransportCopiedCheck, AReplayedOrMadeUpRecordThenAnAlertEndsNoHandshake) {
    constexpr int kRuns = 10;
    // A Certificate fragment (message 1 in either direction), garbage inside.
    Bytes made_up = {22, 0xFE, 0xFD, 0,  0, 0, 0, 0, 0, 0, 7, 0, 52,
                     11, 0,    0,    40, 0, 1, 0, 0, 0, 0, 0, 40};
    made_up.resize(made_up.size() + 40, 0x44);
    struct Case {
        bool replay;
        bool host_is_client;
    };
    const Case cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& c : cases) {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(
                fmt::format("{}, {}, run {}", c.replay ? "replayed flight" : "made-up record",
                            c.host_is_client ? "host as DTLS client" : "host as DTLS server", run));
            asio::io_context io;
            SocketOperator op(io);
            op.delay = 15ms;
            RelayingCopier copier(io, op.address);
            std::optional<Bytes> flight;
            bool sent = false;
            op.on_transmit = [&](const rtc::Transmit& t) {
                copier.watch(t);
                if (!flight && !t.data.empty() && t.data[0] >= 20 && t.data[0] <= 63)
                    flight = t.data;
                return true;
            };
            op.on_round = [&] {
                if (!sent && flight && copier.host) {
                    sent = true;
                    copier.send(c.replay ? *flight : made_up, *copier.host);
                    copier.alert();
                }
            };
            asio::co_spawn(io, op.pump(), asio::detached);
            asio::co_spawn(io, copier.relay(), asio::detached);

            Outcome out;
            ASSERT_NO_FATAL_FAILURE(run_session(
                io, op, c.host_is_client, 100ms, [] {},
                [&] {
                    boost::system::error_code ignored;
                    copier.socket.close(ignored);
                },
                out));
            EXPECT_EQ(copier.alerts, 1);
            expect_closed_by_the_host(io, out);
        }
    }
}

// The quicker relaying copier copies every check of the operator's,
// nominations included, while the operator signals its address as
// server-reflexive or relayed, below the peer-reflexive pair the copies
// make, and the operator's first answer to the host is lost: the host may
// select the copier's pair on a copied nomination first. Once the host's
// check to the operator's address is answered, the operator's nomination
// there moves the host to it: both channels open on the operator's address,
// and once the copier stops every message the operator sends in the next
// second reaches the host, in both DTLS roles, run after run.
TEST(TransportCopiedCheck, ACopiersPairChosenFirstGivesWayToTheOperatorsProvenPair) {
    constexpr int kRuns = 10;
    constexpr int kMessages = 10;
    using Clock = std::chrono::steady_clock;
    for (bool host_is_client : {true, false}) {
        for (int run = 0; run < kRuns; ++run) {
            const auto type =
                run % 2 == 0 ? rtc::CandidateType::ServerReflexive : rtc::CandidateType::Relayed;
            SCOPED_TRACE(fmt::format("{}, signalled {}, run {}",
                                     host_is_client ? "host as DTLS client" : "host as DTLS server",
                                     rtc::to_sdp(type), run));
            asio::io_context io;
            SocketOperator op(io);
            op.delay = 15ms;
            RelayingCopier copier(io, op.address);
            copier.every = true;
            const auto copier_at = from_asio(copier.socket.local_endpoint());
            bool answer_lost = false;
            op.on_transmit = [&](const rtc::Transmit& t) {
                copier.watch(t);
                if (!answer_lost && is_answer(t.data) && t.destination != copier_at) {
                    answer_lost = true;
                    return false;
                }
                return true;
            };
            std::optional<Clock::time_point> stopped;
            int sent = 0;
            op.on_round = [&] {
                while (stopped && sent < kMessages && Clock::now() >= *stopped + sent * 100ms) {
                    const auto text = fmt::format("{}", sent);
                    auto w = op.endpoint->write_channel(op.channels[0], false,
                                                        Bytes(text.begin(), text.end()));
                    if (!w || !*w)
                        break;  // tried again next round
                    ++sent;
                }
            };
            asio::co_spawn(io, op.pump(), asio::detached);
            asio::co_spawn(io, copier.relay(), asio::detached);

            TransportConfig config;
            config.local_addrs = {rtc::IpAddr::v4(127, 0, 0, 1)};
            auto spawned = TransportHandle::spawn(io.get_executor(), config);
            ASSERT_TRUE(spawned) << to_text(spawned.error());
            auto handle = std::move(*spawned);
            Outcome out;
            int received = 0;
            // The host's remote in its first statistics after the open, and
            // in its first once every message is in.
            std::vector<std::string> selected;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    const auto edit = [&](std::string text) {
                        for (auto at = text.find("a=setup:actpass");
                             !host_is_client && at != std::string::npos;
                             at = text.find("a=setup:actpass"))
                            text.replace(at, 15, "a=setup:active");
                        if (!rtc::test::signal_as(text, op.address, type))
                            out.failures.push_back("candidate line");
                        return text;
                    };
                    bool closing = false;
                    if (co_await op.connect(*handle, out.failures, edit)) {
                        while (auto next = co_await handle->next_event()) {
                            out.bound = out.bound || std::holds_alternative<event::Bound>(*next);
                            if (std::holds_alternative<event::ChannelOpen>(*next) &&
                                ++out.open == 2) {
                                boost::system::error_code ignored;
                                copier.socket.close(ignored);
                                stopped = Clock::now();
                            }
                            if (auto* d = std::get_if<event::ChannelData>(&*next);
                                d && d->kind == ChannelKind::Control)
                                ++received;
                            if (auto* st = std::get_if<event::Stats>(&*next);
                                st && stopped && selected.size() < 1u + (received == kMessages)) {
                                const auto& pair = st->stats.selected_pair;
                                selected.push_back(pair ? pair->second.to_string() : "no pair");
                            }
                            if (selected.size() == 2 && !closing) {
                                closing = true;
                                co_await handle->close();
                            }
                            if (auto* end = std::get_if<event::Ended>(&*next)) {
                                out.ended = end->reason;
                                break;
                            }
                        }
                    }
                    op.stop = true;
                    boost::system::error_code ignored;
                    copier.socket.close(ignored);
                    handle.reset();
                },
                asio::detached);
            // What a starved machine may hold back.
            io.run_for(90s);
            EXPECT_TRUE(answer_lost);
            EXPECT_GT(copier.checks_relayed, 0);
            EXPECT_EQ(received, kMessages);
            EXPECT_EQ(selected, std::vector<std::string>(2, op.address.to_string()));
            expect_closed_by_the_host(io, out);
        }
    }
}

// How long the calling thread has waited for a CPU while runnable, as the
// scheduler counts it: what a starved machine adds to any time measured on
// that thread.
std::chrono::nanoseconds starved_so_far() {
    std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    unsigned long long ran = 0;
    unsigned long long waited = 0;
    const bool read = f && std::fscanf(f, "%llu %llu", &ran, &waited) == 2;
    if (f)
        std::fclose(f);
    EXPECT_TRUE(read) << "/proc/thread-self/schedstat unreadable: starvation cannot be told apart";
    return std::chrono::nanoseconds(waited);
}

// The operator behind a NAT, as the host sees it: the candidate it signals
// is a socket of the test's own that never answers, so its real path is one
// the host learnt from its checks. Whoever sees the operator's checks resends
// copies of them from that socket, so with the signalled address as their
// source: right behind the first check (`at_set_up`), or, once both channels
// are open, every check so far. Then the operator sends a message on its
// control channel every 100 ms for `span`: every one must reach the host,
// which closes the session once it has them all, and each within 1 s of its
// send, not counting the time the one thread that runs both sides spent
// runnable without a CPU meanwhile: a session frozen for seconds breaks
// that, a starved machine does not.
void run_forged_copy(bool at_set_up, bool host_is_client, std::chrono::seconds span) {
    SCOPED_TRACE(host_is_client ? "host as DTLS client" : "host as DTLS server");
    using Clock = std::chrono::steady_clock;
    asio::io_context io;
    SocketOperator op(io);
    asio::ip::udp::socket signalled(
        io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto forged = from_asio(signalled.local_endpoint());
    std::vector<Bytes> checks;
    std::optional<rtc::SocketAddr> host;
    int copies = 0;
    const auto copy = [&](const Bytes& d) {
        boost::system::error_code ec;
        signalled.send_to(asio::buffer(d), to_asio(*host), 0, ec);
        copies += !ec;
    };
    op.on_transmit = [&](const rtc::Transmit& t) {
        if (is_check(t.data)) {
            checks.push_back(t.data);
            host = t.destination;
        }
        return true;
    };
    const int messages = static_cast<int>(span / 100ms);
    std::optional<Clock::time_point> up;
    int sent = 0;
    // Each message's send and arrival: when, and the thread's starvation then.
    struct Seen {
        Clock::time_point at;
        std::chrono::nanoseconds starved;
    };
    std::vector<Seen> sends;
    std::vector<std::optional<Seen>> arrivals(static_cast<std::size_t>(messages));
    op.on_round = [&] {
        if (at_set_up && copies == 0 && !checks.empty()) {
            copy(checks.front());  // the original went out just before
        }
        if (!up) {
            return;
        }
        if (!at_set_up && copies == 0) {
            for (const auto& c : checks) {
                copy(c);
            }
        }
        while (sent < messages && Clock::now() >= *up + sent * 100ms) {
            const auto text = fmt::format("{}", sent);
            auto w =
                op.endpoint->write_channel(op.channels[0], false, Bytes(text.begin(), text.end()));
            if (!w || !*w) {
                break;  // tried again next round
            }
            sends.push_back({Clock::now(), starved_so_far()});
            ++sent;
        }
    };
    asio::co_spawn(io, op.pump(), asio::detached);

    TransportConfig config;
    config.local_addrs = {rtc::IpAddr::v4(127, 0, 0, 1)};
    auto spawned = TransportHandle::spawn(io.get_executor(), config);
    ASSERT_TRUE(spawned) << to_text(spawned.error());
    auto handle = std::move(*spawned);
    Outcome out;
    int received = 0;
    // What a starved machine may hold back, at set-up and at the end.
    const auto grace = 60s;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto edit = [&](std::string text) {
                for (auto at = text.find("a=setup:actpass");
                     !host_is_client && at != std::string::npos; at = text.find("a=setup:actpass"))
                    text.replace(at, 15, "a=setup:active");
                const auto real = fmt::format("127.0.0.1 {} typ", op.address.port);
                for (auto at = text.find(real); at != std::string::npos; at = text.find(real))
                    text.replace(at, real.size(), fmt::format("127.0.0.1 {} typ", forged.port));
                return text;
            };
            if (!co_await op.connect(*handle, out.failures, edit)) {
                op.stop = true;
                co_return;
            }
            bool closing = false;
            while (auto next = co_await handle->next_event()) {
                out.bound = out.bound || std::holds_alternative<event::Bound>(*next);
                if (std::holds_alternative<event::ChannelOpen>(*next) && ++out.open == 2)
                    up = Clock::now();
                if (auto* d = std::get_if<event::ChannelData>(&*next);
                    d && d->kind == ChannelKind::Control) {
                    ++received;
                    const std::string text(d->data.begin(), d->data.end());
                    const auto i = static_cast<std::size_t>(std::atoi(text.c_str()));
                    if (i < arrivals.size() && !arrivals[i])
                        arrivals[i] = Seen{Clock::now(), starved_so_far()};
                }
                if (auto* end = std::get_if<event::Ended>(&*next)) {
                    out.ended = end->reason;
                    break;
                }
                // Statistics come every second once bound: looked at often.
                if (!closing && up &&
                    (received == messages || Clock::now() > *up + messages * 100ms + grace)) {
                    closing = true;
                    co_await handle->close();
                }
            }
            op.stop = true;
            boost::system::error_code ignored;
            signalled.close(ignored);
            handle.reset();
        },
        asio::detached);
    io.run_for(grace + messages * 100ms + grace);
    EXPECT_GT(copies, 0);
    EXPECT_EQ(sent, messages);
    EXPECT_EQ(received, messages);
    int in_time = 0;
    int late = 0;  // later than 1 s beyond what starvation explains
    std::chrono::milliseconds worst{};
    std::chrono::milliseconds worst_starved{};
    for (std::size_t i = 0; i < sends.size() && i < arrivals.size(); ++i) {
        if (!arrivals[i])
            continue;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i]->at - sends[i].at);
        const auto starved = std::chrono::duration_cast<std::chrono::milliseconds>(
            arrivals[i]->starved - sends[i].starved);
        in_time += took <= 1s;
        if (took - starved > 1s && ++late <= 3) {
            ADD_FAILURE() << "message " << i << " took " << took.count() << " ms, of which "
                          << starved.count() << " ms starved";
        }
        if (took > worst) {
            worst = took;
            worst_starved = starved;
        }
    }
    EXPECT_EQ(late, 0);
    if (std::getenv("KESTO_COPY_SPAN_S")) {
        fmt::print(
            "{}, {}: {} copies; {} of {} received, {} within 1 s of their send, "
            "the slowest in {} ms ({} ms starved)\n",
            at_set_up ? "at set-up" : "mid-session",
            host_is_client ? "host as DTLS client" : "host as DTLS server", copies, received,
            messages, in_time, worst.count(), worst_starved.count());
    }
    expect_closed_by_the_host(io, out);
}

TEST(TransportCopiedCheck, AForgedCopyRightBehindTheFirstCheckLeavesTheSessionOpening) {
    for (bool host_is_client : {true, false})
        run_forged_copy(true, host_is_client, 2s);
}

// KESTO_COPY_SPAN_S sets the span (10 s unless set) and prints the figures.
TEST(TransportCopiedCheck, ForgedCopiesMidSessionCutNoMessage) {
    const char* span = std::getenv("KESTO_COPY_SPAN_S");
    for (bool host_is_client : {true, false})
        run_forged_copy(false, host_is_client, std::chrono::seconds(span ? std::atoi(span) : 10));
}

}  // namespace
}  // namespace zel::transport
