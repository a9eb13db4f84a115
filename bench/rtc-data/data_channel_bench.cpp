// Data-channel throughput between two endpoints in one process: SCTP over
// DTLS over a lossless in-memory link, message sizes from control-sized to
// the largest bulk message. The anchor is the same bytes written straight
// through the DTLS connection in SCTP-packet-sized records, which is what
// every data-channel byte costs at least.

#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>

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
};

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
        auto end = Clock::now() + std::chrono::seconds(20);
        while ((!a.bulk || !b.bulk) && Clock::now() < end) {
            step();
        }
    }

    // One round: drain both sides, deliver what they sent, run due timers.
    // The clock is read once per round, not per datagram: the benchmark's
    // own clock reads stay out of what it measures.
    bool step() {
        bool moved = false;
        const auto now = Clock::now();
        for (auto* from : {&a, &b}) {
            auto& to = from == &a ? b : a;
            for (;;) {
                auto o = from->endpoint->poll_output();
                if (!o) {
                    break;
                }
                if (auto* t = std::get_if<Transmit>(&*o)) {
                    moved = true;
                    (void)to.endpoint->handle_receive({t->source, t->destination, t->data}, now);
                } else if (auto* e = std::get_if<Event>(&*o)) {
                    if (auto* open = std::get_if<event::ChannelOpen>(e)) {
                        from->bulk = open->id;
                    } else if (auto* d = std::get_if<event::ChannelData>(e)) {
                        from->received += d->data.size();
                    }
                } else {
                    auto at = std::get<Timeout>(*o).at;
                    if (at <= now) {
                        (void)from->endpoint->handle_timeout(now);
                    }
                    break;
                }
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
            if (!pair.step()) {
                (void)pair.a.endpoint->handle_timeout(Clock::now());
                (void)pair.b.endpoint->handle_timeout(Clock::now());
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
// directly (usrsctp's own cost), and the same over a DTLS pair.
struct SctpLink {
    std::unique_ptr<SctpAssociation> a;
    std::unique_ptr<SctpAssociation> b;
    std::unique_ptr<DtlsTransport> da;
    std::unique_ptr<DtlsTransport> db;
    std::uint64_t received = 0;

    explicit SctpLink(bool dtls) {
        if (dtls) {
            auto ia = DtlsIdentity::generate();
            auto ib = DtlsIdentity::generate();
            da = std::move(*DtlsTransport::create(*ia, DtlsRole::Client));
            db = std::move(*DtlsTransport::create(*ib, DtlsRole::Server));
            (void)da->start(Clock::now());
            for (int i = 0; i < 100 && da->state() != DtlsState::Connected; ++i) {
                while (auto d = da->poll_transmit()) {
                    (void)db->handle_datagram(*d, Clock::now());
                }
                while (auto d = db->poll_transmit()) {
                    (void)da->handle_datagram(*d, Clock::now());
                }
            }
        }
        a = std::move(*SctpAssociation::create({}));
        b = std::move(*SctpAssociation::create({}));
        (void)a->connect(Clock::now());
        (void)b->connect(Clock::now());
        auto end = Clock::now() + std::chrono::seconds(20);
        while ((!a->is_up() || !b->is_up()) && Clock::now() < end) {
            step(Clock::now());
        }
        while (a->poll_event() || b->poll_event()) {
        }
    }

    bool carry(SctpAssociation& from, DtlsTransport* out, DtlsTransport* in, SctpAssociation& to,
               Instant now) {
        bool moved = false;
        while (auto p = from.poll_transmit()) {
            moved = true;
            if (out == nullptr) {
                (void)to.handle_packet(*p, now);
                continue;
            }
            (void)out->write(*p);
            while (auto d = out->poll_transmit()) {
                (void)in->handle_datagram(*d, now);
            }
            for (; auto r = in->peek_data(); in->pop_data()) {
                (void)to.handle_packet(*r, now);
            }
        }
        return moved;
    }

    bool step(Instant now) {
        bool moved = carry(*a, da.get(), db.get(), *b, now);
        moved = carry(*b, db.get(), da.get(), *a, now) || moved;
        while (auto e = b->poll_event()) {
            if (auto* m = std::get_if<sctp_event::Message>(&*e)) {
                received += m->data.size();
            }
        }
        return moved;
    }
};

void sctp_throughput(benchmark::State& state, bool dtls) {
    SctpLink link(dtls);
    if (!link.a->is_up() || !link.b->is_up()) {
        state.SkipWithError("association did not come up");
        return;
    }
    Bytes message(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const std::uint64_t target = sent + (4u << 20);
        while (link.received < target) {
            while (sent < target) {
                auto r = link.a->send(1, 53, message, {});
                if (!r || !*r) {
                    break;
                }
                sent += message.size();
            }
            const auto now = Clock::now();
            if (!link.step(now)) {
                (void)link.a->handle_timeout(now);
                (void)link.b->handle_timeout(now);
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(link.received));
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
