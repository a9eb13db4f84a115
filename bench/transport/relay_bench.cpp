// The same 1080p access units through a real handle twice in one run:
// directly over loopback to an operator endpoint (the anchor), and relay
// only through a coturn on 127.0.0.1, where every packet is a Send
// indication to coturn and a plain datagram from it to the operator.

#include <benchmark/benchmark.h>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <future>
#include <thread>


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "coturn.hpp"
#include "bench_support.hpp"
#include "operator_peer.hpp"
#include "stream_1080p.hpp"
#include "zel/transport/handle.hpp"

namespace {

namespace asio = boost::asio;
namespace transport = zel::transport;
using namespace std::chrono_literals;
using zel::transport_ports::test::Operator;

using zel::bench::cpu_seconds;

// One coturn for the whole run, stopped at exit.
const zel::rtc::testsupport::Coturn& coturn() {
    static zel::rtc::testsupport::Coturn server;
    static const bool started = [] {
        if (!server.start()) {
            std::fprintf(stderr, "coturn did not start:\n%s\n", server.log().c_str());
            std::exit(1);
        }
        return true;
    }();
    (void)started;
    return server;
}

// A bound session; relay only through coturn when `relayed`. Gathering is
// over before the answer, so the relay candidate travels inside it.
struct Session {
    asio::io_context io;
    Operator op{io};
    std::unique_ptr<transport::TransportHandle> handle;
    decltype(asio::make_work_guard(io)) work = asio::make_work_guard(io);
    std::jthread runner;
    std::jthread second;  // the operator and the transport each get a thread

    explicit Session(bool relayed) {
        op.endpoint->add_media(zel::rtc::MediaKind::Video, zel::rtc::Direction::RecvOnly);
        zel::rtc::ChannelConfig ctl;
        ctl.label = "zel-ctl";
        (void)op.endpoint->add_channel(ctl);
        auto offer = op.endpoint->create_offer();
        transport::TransportConfig config;
        config.local_addrs = {zel::rtc::IpAddr::v4(127, 0, 0, 1)};
        if (relayed) {
            config.force_relay = true;
            config.ice_servers.push_back(
                {{"turn:" + coturn().address().to_string()},
                 std::string(zel::rtc::testsupport::Coturn::kUser),
                 zel::proto::SecretText(zel::rtc::testsupport::Coturn::kPassword)});
        }
        handle = std::move(*transport::TransportHandle::spawn(io.get_executor(), config));
        runner = std::jthread([this] { io.run(); });
        second = std::jthread([this] { io.run(); });
        // On a strand, as bind_operator asks.
        auto bound = asio::co_spawn(
            asio::make_strand(io),
            [&]() -> asio::awaitable<bool> {
                while (auto event = co_await handle->next_event())
                    if (std::holds_alternative<transport::event::GatheringComplete>(*event))
                        break;
                auto answer = co_await handle->accept_offer((**offer).text);
                if (!answer)
                    co_return false;
                (void)op.endpoint->accept_answer(**offer, *zel::rtc::parse_answer(*answer));
                asio::co_spawn(io, op.pump(), asio::detached);
                co_return co_await zel::transport_ports::test::bind_operator<transport::event::Bound>(*handle, op);
            },
            asio::use_future);
        if (!bound.get())
            std::abort();
    }
    ~Session() {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                co_await handle->close();
                op.stop = true;
            },
            asio::use_future)
            .get();
        handle.reset();
        work.reset();
        io.stop();
    }
};

void send_units(benchmark::State& state, bool relayed) {
    Session session(relayed);
    std::uint64_t pts = 0;
    auto before = session.op.datagrams;
    double cpu = cpu_seconds();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        asio::co_spawn(
            session.io,
            [&]() -> asio::awaitable<void> {
                for (const auto& unit : stream_1080p()) {
                    (void)co_await session.handle->send_video(pts += 3000, unit);
                    bytes += unit.size();
                }
            },
            asio::use_future)
            .get();
    }
    std::this_thread::sleep_for(100ms);  // the last flight lands
    double packets = static_cast<double>(session.op.datagrams - before);
    state.counters["packets_per_s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_Mbit"] =
        (cpu_seconds() - cpu) / (static_cast<double>(bytes) * 8 / 1e6);
    state.counters["packets"] = packets;
    std::uint64_t per_pass = 0;
    for (const auto& unit : stream_1080p())
        per_pass += (unit.size() + 1159) / 1160;
    // What arrived of the media packets sent (RTCP counts too, so about 1).
    state.counters["arrived_share"] =
        packets / static_cast<double>(per_pass * static_cast<std::uint64_t>(state.iterations()));
}

void BM_DirectSendVideo(benchmark::State& state) {
    send_units(state, false);
}
void BM_RelayedSendVideo(benchmark::State& state) {
    send_units(state, true);
}
BENCHMARK(BM_DirectSendVideo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RelayedSendVideo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
