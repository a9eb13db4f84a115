// Data-channel throughput between two endpoints in one process: SCTP over
// DTLS over a lossless in-memory link, message sizes from control-sized to
// the largest bulk message. The anchor is the same bytes written straight
// through the DTLS connection in SCTP-packet-sized records, which is what
// every data-channel byte costs at least.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "zel/rtc/dtls.hpp"
#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/sctp.hpp"

namespace {

using namespace zel::rtc;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Side {
    std::unique_ptr<Endpoint> endpoint;
    SocketAddr address;
    std::optional<ChannelId> bulk;
    std::uint64_t received = 0;
    // Datagrams on their way to this side, oldest first: what the socket
    // would hold.
    std::deque<Transmit> inbox;
};

// Two endpoints driven the way the transport driver drives one: a datagram
// in, then every output drained up to the next deadline; transmits go to the
// other side's inbox.
struct Pair {
    Side a;
    Side b;

    Pair() {
        a.address = *SocketAddr::parse("10.0.0.1:1000");
        b.address = *SocketAddr::parse("10.0.0.2:2000");
        a.endpoint = std::move(*make_endpoint({}, Clock::now()));
        b.endpoint = std::move(*make_endpoint({}, Clock::now()));
        for (auto* s : {&a, &b}) {
            (void)s->endpoint->add_local_candidate(
                {CandidateType::Host, s->address, s->address, "udp"});
        }
        ChannelConfig c;
        c.label = "zel-bulk";
        (void)a.endpoint->add_channel(c);
        auto pending = a.endpoint->create_offer();
        auto answer = b.endpoint->accept_offer(*parse_offer((*pending)->text));
        (void)a.endpoint->accept_answer(**pending, *parse_answer(*answer));
        // Set-up waits on ICE and DTLS timers; sleeping instead of spinning
        // keeps it out of profiles.
        auto end = Clock::now() + std::chrono::seconds(20);
        while ((!a.bulk || !b.bulk) && Clock::now() < end) {
            if (!step(Clock::now())) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    Side& other(Side& s) { return &s == &a ? b : a; }

    // Everything the endpoint has to give, up to its deadline.
    void drain(Side& s, Instant now) {
        auto& to = other(s);
        for (;;) {
            auto o = s.endpoint->poll_output();
            if (!o) {
                return;
            }
            if (auto* t = std::get_if<Transmit>(&*o)) {
                to.inbox.push_back(std::move(*t));
            } else if (auto* e = std::get_if<Event>(&*o)) {
                if (auto* open = std::get_if<event::ChannelOpen>(e)) {
                    s.bulk = open->id;
                } else if (auto* d = std::get_if<event::ChannelData>(e)) {
                    s.received += d->data.size();
                }
            } else {
                if (std::get<Timeout>(*o).at <= now) {
                    (void)s.endpoint->handle_timeout(now);
                    continue;
                }
                return;
            }
        }
    }

    // One round: deliver datagrams one at a time until both inboxes are
    // empty. The clock is read by the caller once per round, not per
    // datagram: the benchmark's own clock reads stay out of what it measures.
    bool step(Instant now) {
        drain(a, now);
        drain(b, now);
        bool moved = false;
        while (!a.inbox.empty() || !b.inbox.empty()) {
            for (auto* to : {&a, &b}) {
                if (to->inbox.empty()) {
                    continue;
                }
                moved = true;
                auto t = std::move(to->inbox.front());
                to->inbox.pop_front();
                (void)to->endpoint->handle_receive({t.source, t.destination, t.data}, now);
                drain(*to, now);
            }
        }
        return moved;
    }
};

void BM_DataChannelThroughput(benchmark::State& state) {
    Pair pair;
    if (!pair.a.bulk || !pair.b.bulk) {
        state.SkipWithError("channels did not open");
        return;
    }
    Bytes message(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        // About 4 MiB per iteration, kept flowing through the send buffer.
        const std::uint64_t target = sent + (4u << 20);
        while (pair.b.received < target) {
            while (sent < target) {
                auto r = pair.a.endpoint->write_channel(*pair.a.bulk, true, message);
                if (!r || !*r) {
                    break;
                }
                sent += message.size();
            }
            const auto now = Clock::now();
            if (!pair.step(now)) {
                (void)pair.a.endpoint->handle_timeout(now);
                (void)pair.b.endpoint->handle_timeout(now);
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(pair.b.received));
    state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(pair.b.received) * 8 / 1e6,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataChannelThroughput)
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(65536)
    ->Arg(262144)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The anchor: 1200-byte records through a DTLS pair, delivered at once.
void BM_DtlsRecordsOnly(benchmark::State& state) {
    auto client_id = DtlsIdentity::generate();
    auto server_id = DtlsIdentity::generate();
    auto client = DtlsTransport::create(*client_id, DtlsRole::Client);
    auto server = DtlsTransport::create(*server_id, DtlsRole::Server);
    if (!client || !server) {
        state.SkipWithError("no DTLS");
        return;
    }
    auto& c = **client;
    auto& s = **server;
    (void)c.start(Clock::now());
    auto shuttle = [&] {
        bool moved = false;
        while (auto d = c.poll_transmit()) {
            moved = true;
            (void)s.handle_datagram(*d, Clock::now());
        }
        while (auto d = s.poll_transmit()) {
            moved = true;
            (void)c.handle_datagram(*d, Clock::now());
        }
        return moved;
    };
    for (int i = 0; i < 100 && c.state() != DtlsState::Connected; ++i) {
        shuttle();
    }
    if (c.state() != DtlsState::Connected) {
        state.SkipWithError("DTLS did not connect");
        return;
    }
    Bytes record(1200, 0x5a);
    std::uint64_t received = 0;
    for (auto _ : state) {
        for (int i = 0; i < (4 << 20) / 1200; ++i) {
            (void)c.write(record);
            shuttle();
            for (; auto d = s.peek_data(); s.pop_data()) {
                received += d->size();
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(received));
    state.counters["Mbit/s"] =
        benchmark::Counter(static_cast<double>(received) * 8 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DtlsRecordsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the time goes, below the endpoint: two SCTP associations linked
// directly (the SCTP stack's own cost), and the same over a DTLS pair, driven
// like the endpoint drives them: packets of the association's own calls go
// straight out (into DTLS), one datagram in, then everything drained.
struct SctpLink {
    struct End {
        std::unique_ptr<SctpAssociation> sctp;
        std::unique_ptr<DtlsTransport> dtls;
        std::deque<Bytes> inbox;
        std::uint64_t received = 0;
    };
    End a;
    End b;

    explicit SctpLink(bool dtls) {
        if (dtls) {
            auto ia = DtlsIdentity::generate();
            auto ib = DtlsIdentity::generate();
            a.dtls = std::move(*DtlsTransport::create(*ia, DtlsRole::Client));
            b.dtls = std::move(*DtlsTransport::create(*ib, DtlsRole::Server));
            (void)a.dtls->start(Clock::now());
            for (int i = 0; i < 100 && a.dtls->state() != DtlsState::Connected; ++i) {
                while (auto d = a.dtls->poll_transmit()) {
                    (void)b.dtls->handle_datagram(*d, Clock::now());
                }
                while (auto d = b.dtls->poll_transmit()) {
                    (void)a.dtls->handle_datagram(*d, Clock::now());
                }
            }
        }
        a.sctp = std::move(*SctpAssociation::create({}));
        b.sctp = std::move(*SctpAssociation::create({}));
        for (auto* e : {&a, &b}) {
            e->sctp->set_output(
                [this, e](std::span<const std::uint8_t> packet) { out(*e, packet); });
        }
        (void)a.sctp->connect(Clock::now());
        (void)b.sctp->connect(Clock::now());
        auto end = Clock::now() + std::chrono::seconds(20);
        while ((!a.sctp->is_up() || !b.sctp->is_up()) && Clock::now() < end) {
            if (!step(Clock::now())) {
                (void)a.sctp->handle_timeout(Clock::now());
                (void)b.sctp->handle_timeout(Clock::now());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        a.received = b.received = 0;
    }

    End& other(End& e) { return &e == &a ? b : a; }

    void out(End& from, std::span<const std::uint8_t> packet) {
        if (from.dtls) {
            (void)from.dtls->write(packet);
        } else {
            other(from).inbox.emplace_back(packet.begin(), packet.end());
        }
    }

    void drain(End& e) {
        while (auto p = e.sctp->poll_transmit()) {
            out(e, *p);
        }
        if (e.dtls) {
            while (auto d = e.dtls->poll_transmit()) {
                other(e).inbox.push_back(std::move(*d));
            }
        }
        while (auto ev = e.sctp->poll_event()) {
            if (auto* m = std::get_if<sctp_event::Message>(&*ev)) {
                e.received += m->data.size();
            }
        }
    }

    void deliver(End& to, std::span<const std::uint8_t> datagram, Instant now) {
        if (!to.dtls) {
            (void)to.sctp->handle_packet(datagram, now);
            return;
        }
        (void)to.dtls->handle_datagram(datagram, now);
        for (; auto r = to.dtls->peek_data(); to.dtls->pop_data()) {
            (void)to.sctp->handle_packet(*r, now);
        }
    }

    bool step(Instant now) {
        drain(a);
        drain(b);
        bool moved = false;
        while (!a.inbox.empty() || !b.inbox.empty()) {
            for (auto* to : {&a, &b}) {
                if (to->inbox.empty()) {
                    continue;
                }
                moved = true;
                auto d = std::move(to->inbox.front());
                to->inbox.pop_front();
                deliver(*to, d, now);
                drain(*to);
            }
        }
        return moved;
    }
};

void sctp_throughput(benchmark::State& state, bool dtls) {
    SctpLink link(dtls);
    if (!link.a.sctp->is_up() || !link.b.sctp->is_up()) {
        state.SkipWithError("association did not come up");
        return;
    }
    Bytes message(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const std::uint64_t target = sent + (4u << 20);
        while (link.b.received < target) {
            while (sent < target) {
                auto r = link.a.sctp->send(1, 53, message, {});
                if (!r || !*r) {
                    break;
                }
                sent += message.size();
            }
            const auto now = Clock::now();
            if (!link.step(now)) {
                (void)link.a.sctp->handle_timeout(now);
                (void)link.b.sctp->handle_timeout(now);
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(link.b.received));
}

void BM_SctpOnly(benchmark::State& state) {
    sctp_throughput(state, false);
}
BENCHMARK(BM_SctpOnly)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SctpOverDtls(benchmark::State& state) {
    sctp_throughput(state, true);
}
BENCHMARK(BM_SctpOverDtls)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// What one packet from the peer costs the receiving association: a
// FORWARD-TSN of 495 entries (2,000 bytes), each moving its stream half the
// SSN space on, against the anchor of one full DATA packet taken in order.
// Both are fed by hand to an association that came up with one of ours.
struct Receiver {
    std::unique_ptr<SctpAssociation> a = std::move(*SctpAssociation::create({}));
    std::unique_ptr<SctpAssociation> b = std::move(*SctpAssociation::create({}));
    Bytes header;
    std::uint32_t tsn = 0;  // the last one b took

    static void put16(Bytes& p, std::uint32_t v) {
        p.push_back(static_cast<std::uint8_t>(v >> 8));
        p.push_back(static_cast<std::uint8_t>(v));
    }
    static void put32(Bytes& p, std::uint32_t v) {
        put16(p, v >> 16);
        put16(p, v & 0xffff);
    }

    bool up() {
        const auto now = Clock::now();
        (void)a->connect(now);
        (void)b->connect(now);
        for (int i = 0; i < 50; ++i) {
            while (auto p = a->poll_transmit()) {
                if (p->size() > 28 && (*p)[12] == 0) {
                    header.assign(p->begin(), p->begin() + 12);
                    tsn = static_cast<std::uint32_t>((*p)[16]) << 24 | (*p)[17] << 16 |
                          (*p)[18] << 8 | (*p)[19];
                }
                (void)b->handle_packet(*p, now);
            }
            while (auto p = b->poll_transmit()) {
                (void)a->handle_packet(*p, now);
            }
            while (a->poll_event()) {
            }
            while (b->poll_event()) {
            }
            if (a->is_up() && b->is_up() && header.empty()) {
                (void)a->send(0, 53, Bytes(1, 1), {});
            }
        }
        return !header.empty();
    }
    Bytes packet(std::uint8_t type, std::uint8_t flags, const Bytes& body) const {
        Bytes p = header;
        p.push_back(type);
        p.push_back(flags);
        put16(p, static_cast<std::uint32_t>(4 + body.size()));
        p.insert(p.end(), body.begin(), body.end());
        p.resize((p.size() + 3) & ~std::size_t{3});
        return p;
    }
};

void BM_SctpForwardTsnManyEntries(benchmark::State& state) {
    Receiver r;
    if (!r.up()) {
        state.SkipWithError("association did not come up");
        return;
    }
    std::uint16_t ssn = 0;
    for (auto _ : state) {
        ssn = static_cast<std::uint16_t>(ssn + 0x7ffe);
        Bytes body;
        Receiver::put32(body, ++r.tsn);
        for (std::uint32_t s = 100; s < 595; ++s) {
            Receiver::put16(body, s);
            Receiver::put16(body, ssn);
        }
        auto p = r.packet(192, 0, body);
        (void)r.b->handle_packet(p, Clock::now());
        while (r.b->poll_transmit()) {
        }
    }
}
BENCHMARK(BM_SctpForwardTsnManyEntries)->Unit(benchmark::kMicrosecond);

void BM_SctpDataPacketAnchor(benchmark::State& state) {
    Receiver r;
    if (!r.up()) {
        state.SkipWithError("association did not come up");
        return;
    }
    std::uint16_t ssn = 0;
    for (auto _ : state) {
        Bytes body;
        Receiver::put32(body, ++r.tsn);
        Receiver::put16(body, 2);
        Receiver::put16(body, ssn++);
        Receiver::put32(body, 53);
        body.resize(12 + 1172, 0x5a);
        auto p = r.packet(0, 3, body);
        (void)r.b->handle_packet(p, Clock::now());
        while (r.b->poll_transmit()) {
        }
        while (r.b->poll_event()) {
        }
    }
}
BENCHMARK(BM_SctpDataPacketAnchor)->Unit(benchmark::kMicrosecond);

namespace {

// One small DATA chunk taken in order, as a hostile operator sends them:
// once with nothing held, the anchor, and once under a chunk held 16,383
// TSNs ahead (the most the window holds). Every 1,024 packets the far chunk
// is skipped to and held anew at the same distance, off the clock.
void small_packets(benchmark::State& state, bool far) {
    Receiver r;
    if (!r.up()) {
        state.SkipWithError("association did not come up");
        return;
    }
    auto data = [&](std::uint32_t tsn, std::uint16_t stream, std::uint16_t ssn) {
        Bytes body;
        Receiver::put32(body, tsn);
        Receiver::put16(body, stream);
        Receiver::put16(body, ssn);
        Receiver::put32(body, 53);
        body.push_back(0x5a);
        return r.packet(0, 3, body);
    };
    auto drain = [&] {
        while (r.b->poll_transmit()) {
        }
        while (r.b->poll_event()) {
        }
    };
    std::uint16_t ssn = 0;
    std::uint16_t far_ssn = 0;
    auto rehold = [&] {
        // Everything up to here is skipped, then one chunk far ahead.
        Bytes body;
        Receiver::put32(body, r.tsn);
        (void)r.b->handle_packet(r.packet(192, 0, body), Clock::now());
        if (far) {
            (void)r.b->handle_packet(data(r.tsn + 16384, 3, far_ssn++), Clock::now());
        }
        drain();
    };
    rehold();
    std::size_t n = 0;
    for (auto _ : state) {
        if (++n % 1024 == 0) {
            state.PauseTiming();
            r.tsn += 1;  // the next one is given up on
            rehold();
            state.ResumeTiming();
        }
        auto p = data(++r.tsn, 2, ssn++);
        (void)r.b->handle_packet(p, Clock::now());
        drain();
    }
}

void BM_SctpSmallPacketAnchor(benchmark::State& state) {
    small_packets(state, false);
}
BENCHMARK(BM_SctpSmallPacketAnchor)->Unit(benchmark::kMicrosecond);

void BM_SctpSmallPacketUnderFarChunk(benchmark::State& state) {
    small_packets(state, true);
}
BENCHMARK(BM_SctpSmallPacketUnderFarChunk)->Unit(benchmark::kMicrosecond);

// Heap bytes in use (the bench is one thread: the main arena and mmaps).
std::size_t heap_in_use() {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
std::size_t grown(std::size_t base) {
    const std::size_t now = heap_in_use();
    return now > base ? now - base : 0;
}

// What the send queue keeps once everything was acknowledged, after the
// send buffer (1 MiB, the anchor) filled with 1-byte messages while the
// peer took nothing, then with full-size chunks through the same queue,
// about 24 MiB of them. `kept` is the heap grown since the association came
// up, `kept/buffer` its ratio to the send buffer and `kept/limit` to the
// send buffer plus 64 KiB; `peak/buffer` the most in use with a full queue,
// less the packets on their way.
void BM_SctpSendQueueKeptAfterSmallThenLarge(benchmark::State& state) {
    const std::size_t buffer = SctpConfig{}.send_buffer;
    std::size_t kept = 0;
    std::size_t peak = 0;
    for (auto _ : state) {
        SctpLink link(false);
        if (!link.a.sctp->is_up() || !link.b.sctp->is_up()) {
            state.SkipWithError("association did not come up");
            return;
        }
        Instant now = Clock::now();
        auto settle = [&] {
            for (int i = 0; i < 100000 && link.a.sctp->usage().send_chunks != 0; ++i) {
                if (!link.step(now)) {
                    auto t = link.a.sctp->timeout();
                    auto tb = link.b.sctp->timeout();
                    if (tb && (!t || *tb < *t)) {
                        t = tb;
                    }
                    now = t ? std::max(now, *t) : now + std::chrono::milliseconds(10);
                    (void)link.a.sctp->handle_timeout(now);
                    (void)link.b.sctp->handle_timeout(now);
                }
            }
        };
        settle();
        const std::size_t base = heap_in_use();
        auto fill = [&](const Bytes& m) {
            std::size_t n = 0;
            while (true) {
                auto r = link.a.sctp->send(1, 53, m, {});
                if (!r || !*r) {
                    break;
                }
                ++n;
            }
            // The packets on their way are the link's, not the queue's.
            std::size_t in_flight = 0;
            for (const auto* inbox : {&link.a.inbox, &link.b.inbox}) {
                for (const auto& p : *inbox) {
                    in_flight += p.capacity();
                }
            }
            const std::size_t g = grown(base);
            peak = std::max(peak, g > in_flight ? g - in_flight : 0);
            return n;
        };
        // Sent without the link moving: the peer's SACKs held back.
        (void)fill(Bytes(1, 1));
        settle();
        const Bytes large(1172, 0x5a);  // one full chunk
        for (std::size_t sent = 0; sent < (24u << 20);) {
            sent += fill(large) * large.size();
            settle();
        }
        link.a.inbox.clear();
        link.b.inbox.clear();
        kept = std::max(kept, grown(base));
    }
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["kept/buffer"] = static_cast<double>(kept) / static_cast<double>(buffer);
    state.counters["kept/limit"] = static_cast<double>(kept) / static_cast<double>(buffer + 65536);
    state.counters["peak/buffer"] = static_cast<double>(peak) / static_cast<double>(buffer);
}
BENCHMARK(BM_SctpSendQueueKeptAfterSmallThenLarge)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
