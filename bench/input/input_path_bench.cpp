// Operator input from the datagram to the input port: a real transport on
// loopback UDP (receive task, driver, DTLS, SCTP, data channels), its events
// drained the way the session's run loop drains them, every control message
// read as an InputMsg and handed to a counting port in batches. The floor is
// the same messages through a bare SCTP association, its data channels and
// the InputMsg reader on one thread, with no DTLS, socket or task between.
// Both report the CPU time per message of the receiving side; the ratio of
// the two is the figure. And a paced burst of 10,000 messages a second for
// 10 s through the same road, which must be served whole without the
// transport ending.

#include <benchmark/benchmark.h>

#include <deque>

#include "input_host.hpp"
#include "zel/rtc/data_channel.hpp"
#include "zel/rtc/sctp.hpp"

namespace {

using namespace zel::bench::input;

// Argument: the host's runtime threads. With two, a datagram that arrives
// while one thread works wakes the other.
void BM_DatagramToInputPort(benchmark::State& state) {
    Host host(static_cast<int>(state.range(0)));
    std::uint64_t seq = 0;
    double cpu = 0;
    std::uint64_t target = host.port.messages;
    const std::uint64_t calls_before = host.port.calls;
    for (auto _ : state) {
        auto texts = burst(seq);
        const double before = thread_cpu(host.host_a.native_handle()) + thread_cpu(host.host_b.native_handle());
        host.send(texts);
        target += texts.size();
        while (host.port.messages < target)
            std::this_thread::sleep_for(20us);
        cpu += thread_cpu(host.host_a.native_handle()) + thread_cpu(host.host_b.native_handle()) - before;
    }
    const auto n = static_cast<double>(state.iterations() * kMessages);
    state.counters["host_cpu_us_per_msg"] = cpu / n * 1e6;
    state.counters["msgs_per_port_call"] = n / static_cast<double>(host.port.calls - calls_before);
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_DatagramToInputPort)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The burst the host must serve whole: 10 messages each millisecond for 10 s.
void BM_Burst10kPerSecondFor10s(benchmark::State& state) {
    namespace in = zel::bench::input;
    in::Host host;
    std::uint64_t seq = 0;
    std::uint64_t sent = 0;
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double before = in::thread_cpu(host.host_a.native_handle()) + in::thread_cpu(host.host_b.native_handle());
        const std::uint64_t first = host.port.messages;
        // 10 messages each millisecond, on schedule whatever the host does.
        for (int tick = 0; tick < 10000; ++tick) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
            auto texts = in::burst(seq, 10);
            host.send(texts);
            sent += texts.size();
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (host.port.messages - first < sent && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += in::thread_cpu(host.host_a.native_handle()) + in::thread_cpu(host.host_b.native_handle()) - before;
        state.counters["served"] = static_cast<double>(host.port.messages - first);
    }
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["host_cores"] = cpu / wall;
    state.counters["host_cpu_us_per_msg"] = cpu / static_cast<double>(sent) * 1e6;
    state.counters["msgs_per_port_call"] =
        static_cast<double>(host.port.messages) / static_cast<double>(host.port.calls);
    state.counters["transport_ended"] = host.ended ? 1 : 0;
    state.counters["event_backlog"] = host.ended == zel::agent_core::CloseReasonKind::EventBacklog ? 1 : 0;
}
BENCHMARK(BM_Burst10kPerSecondFor10s)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// --- the floor -------------------------------------------------------------

struct Port final : rtc::SctpPort {
    rtc::SctpAssociation& a;
    explicit Port(rtc::SctpAssociation& association) : a(association) {}
    std::expected<bool, rtc::Error> send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data,
                                         const rtc::SctpSendOptions& options) override {
        return a.send(stream, ppid, data, options);
    }
    void reset_stream(std::uint16_t stream) override { a.reset_stream(stream); }
};

struct Bare {
    std::unique_ptr<rtc::SctpAssociation> a = std::move(*rtc::SctpAssociation::create({}));
    std::unique_ptr<rtc::SctpAssociation> b = std::move(*rtc::SctpAssociation::create({}));
    Port pa{*a};
    Port pb{*b};
    rtc::DataChannels da;
    rtc::DataChannels db;
    rtc::ChannelId ctl{};
    rtc::Instant now = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    double cpu = 0;

    Bare() {
        da.set_role(rtc::DtlsRole::Client);
        db.set_role(rtc::DtlsRole::Server);
        (void)a->connect(now);
        (void)b->connect(now);
        while (!a->is_up() || !b->is_up())
            exchange();
        da.association_up(pa);
        db.association_up(pb);
        rtc::ChannelConfig c;
        c.label = "zel-ctl";
        ctl = *da.add(c, &pa);
        for (int i = 0; i < 10; ++i)
            exchange();
    }
    static void events(rtc::SctpAssociation& s, rtc::DataChannels& d, Port& p) {
        while (auto e = s.poll_event()) {
            if (auto* m = std::get_if<rtc::sctp_event::Message>(&*e))
                d.handle_message(p, std::move(*m));
        }
    }
    // What A has for B now.
    void take(std::vector<std::vector<std::uint8_t>>& to_b) {
        while (auto t = a->poll_transmit())
            to_b.push_back(std::move(*t));
    }
    // A's packets to B (the receiving side, timed), B's answers back to A.
    void exchange() {
        std::vector<std::vector<std::uint8_t>> to_b;
        take(to_b);
        exchange(to_b);
    }
    void exchange(const std::vector<std::vector<std::uint8_t>>& to_b) {
        const double start = cpu_clock(CLOCK_THREAD_CPUTIME_ID);
        for (const auto& packet : to_b)
            (void)b->handle_packet(packet, now);
        events(*b, db, pb);
        while (auto e = db.poll_event()) {
            if (auto* data = std::get_if<rtc::event::ChannelData>(&*e)) {
                if (auto m = read_input(data->data)) {
                    benchmark::DoNotOptimize(*m);
                    ++received;
                }
            }
        }
        cpu += cpu_clock(CLOCK_THREAD_CPUTIME_ID) - start;
        while (auto t = b->poll_transmit())
            (void)a->handle_packet(*t, now);
        events(*a, da, pa);
        while (da.poll_event()) {
        }
        if (to_b.empty()) {
            now += 250ms;  // delayed acknowledgements and retransmissions
            (void)a->handle_timeout(now);
            (void)b->handle_timeout(now);
        }
    }
};

// `packed`: every message written before A's packets are taken, so they
// share packets. Otherwise A's packets are taken after each write, as an
// endpoint does and as the operator's did above: one message a packet.
void bare_floor(benchmark::State& state, bool packed) {
    Bare bare;
    std::uint64_t seq = 0;
    bare.cpu = 0;
    std::uint64_t packets = 0;
    for (auto _ : state) {
        auto texts = burst(seq);
        const std::uint64_t target = bare.received + texts.size();
        std::size_t next = 0;
        while (bare.received < target) {
            std::vector<std::vector<std::uint8_t>> to_b;
            while (next < texts.size()) {
                const auto& t = texts[next];
                auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
                auto taken = bare.da.write(bare.pa, bare.ctl, false, bytes);
                if (!taken || !*taken)
                    break;
                ++next;
                if (!packed)
                    bare.take(to_b);
            }
            bare.take(to_b);
            packets += to_b.size();
            bare.exchange(to_b);
        }
    }
    const auto n = static_cast<double>(state.iterations() * kMessages);
    state.counters["host_cpu_us_per_msg"] = bare.cpu / n * 1e6;
    state.counters["msgs_per_packet"] = n / static_cast<double>(packets);
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_BareSctpDcepDecode(benchmark::State& state) { bare_floor(state, false); }
BENCHMARK(BM_BareSctpDcepDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_BareSctpDcepDecodePacked(benchmark::State& state) { bare_floor(state, true); }
BENCHMARK(BM_BareSctpDcepDecodePacked)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// --- the endpoint's own share ---------------------------------------------

// The same messages through two whole endpoints in one process (ICE, DTLS,
// SCTP, data channels), with no socket, task, driver or event queue between:
// what the endpoint itself costs the receiving side, so the figure above
// splits into the endpoint's part and the transport's. The receiving side
// takes each round's datagrams as the driver takes a batch: acknowledgements
// held, each datagram followed by its outputs, the answers sent at the end.
struct EndpointPair {
    struct Side {
        std::unique_ptr<rtc::Endpoint> endpoint;
        rtc::SocketAddr address;
        std::optional<rtc::ChannelId> ctl;
        std::deque<rtc::Transmit> inbox;
    };
    Side op;
    Side host;
    std::uint64_t received = 0;
    double cpu = 0;

    EndpointPair() {
        op.address = *rtc::SocketAddr::parse("10.0.0.1:1000");
        host.address = *rtc::SocketAddr::parse("10.0.0.2:2000");
        for (auto* s : {&op, &host}) {
            s->endpoint = std::move(*rtc::make_endpoint({}, std::chrono::steady_clock::now()));
            (void)s->endpoint->add_local_candidate(
                {rtc::CandidateType::Host, s->address, s->address, "udp"});
        }
        rtc::ChannelConfig c;
        c.label = "zel-ctl";
        (void)op.endpoint->add_channel(c);
        auto pending = op.endpoint->create_offer();
        auto answer = host.endpoint->accept_offer(*rtc::parse_offer((*pending)->text));
        (void)op.endpoint->accept_answer(**pending, *rtc::parse_answer(*answer));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((!op.ctl || !host.ctl) && std::chrono::steady_clock::now() < end) {
            if (!round(false))
                std::this_thread::sleep_for(200us);  // ICE and DTLS timers
        }
        if (!op.ctl || !host.ctl)
            std::abort();
    }
    Side& other(Side& s) { return &s == &op ? host : op; }
    void drain(Side& s, rtc::Instant now) {
        for (;;) {
            auto o = s.endpoint->poll_output();
            if (!o)
                return;
            if (auto* t = std::get_if<rtc::Transmit>(&*o)) {
                other(s).inbox.push_back(std::move(*t));
            } else if (auto* e = std::get_if<rtc::Event>(&*o)) {
                if (auto* open = std::get_if<rtc::event::ChannelOpen>(e)) {
                    s.ctl = open->id;
                } else if (auto* data = std::get_if<rtc::event::ChannelData>(e);
                           data && &s == &host) {
                    if (auto m = read_input(data->data)) {
                        benchmark::DoNotOptimize(*m);
                        ++received;
                    }
                }
            } else {
                if (std::get<rtc::Timeout>(*o).at <= now) {
                    (void)s.endpoint->handle_timeout(now);
                    continue;
                }
                return;
            }
        }
    }
    // The host takes what waits for it (timed when `timed`), then the
    // operator takes the answers. False when nothing moved.
    bool round(bool timed) {
        const auto now = std::chrono::steady_clock::now();
        drain(op, now);
        bool moved = !host.inbox.empty() || !op.inbox.empty();
        const double start = cpu_clock(CLOCK_THREAD_CPUTIME_ID);
        host.endpoint->hold_acks(true);
        while (!host.inbox.empty()) {
            auto t = std::move(host.inbox.front());
            host.inbox.pop_front();
            (void)host.endpoint->handle_receive({t.source, t.destination, t.data}, now);
            drain(host, now);
        }
        host.endpoint->hold_acks(false);
        drain(host, now);
        if (timed)
            cpu += cpu_clock(CLOCK_THREAD_CPUTIME_ID) - start;
        while (!op.inbox.empty()) {
            auto t = std::move(op.inbox.front());
            op.inbox.pop_front();
            (void)op.endpoint->handle_receive({t.source, t.destination, t.data}, now);
        }
        drain(op, now);
        return moved;
    }
};

void BM_BareEndpointDecode(benchmark::State& state) {
    EndpointPair pair;
    std::uint64_t seq = 0;
    pair.cpu = 0;
    for (auto _ : state) {
        auto texts = burst(seq);
        const std::uint64_t target = pair.received + texts.size();
        std::size_t next = 0;
        while (pair.received < target) {
            // As the operator of the first benchmark: each write its own
            // packet, as many as the windows take.
            while (next < texts.size()) {
                const auto& t = texts[next];
                auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
                auto taken = pair.op.endpoint->write_channel(*pair.op.ctl, false, bytes);
                if (!taken || !*taken)
                    break;
                ++next;
            }
            if (!pair.round(true))
                std::this_thread::sleep_for(50us);  // a retransmission timer, never in a clean run
        }
    }
    const auto n = static_cast<double>(state.iterations() * kMessages);
    state.counters["host_cpu_us_per_msg"] = pair.cpu / n * 1e6;
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_BareEndpointDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
