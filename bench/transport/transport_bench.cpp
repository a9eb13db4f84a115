// Video through a real transport handle over loopback UDP to an operator
// endpoint, beside a plain loop that sends datagrams of the same count and
// sizes on a UDP socket (the floor).

#include <benchmark/benchmark.h>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <future>
#include <thread>


#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support.hpp"
#include "operator_peer.hpp"
#include "stream_1080p.hpp"
#include "zel/transport_ports/transport_port.hpp"

namespace {

namespace asio = boost::asio;
namespace core = zel::agent_core;
using namespace std::chrono_literals;
using zel::transport_ports::test::Operator;

using zel::bench::cpu_seconds;

// A bound session: the handle, its operator and the thread running both.
struct Session {
    asio::io_context io;
    // The session core's chain; the transport's own strand is made from it
    // when the two share one.
    asio::strand<asio::io_context::executor_type> chain = asio::make_strand(io);
    Operator op{io};
    std::unique_ptr<core::TransportHandle> handle;
    std::jthread runner;
    std::jthread second;  // the operator and the transport each get a thread
    decltype(asio::make_work_guard(io)) work = asio::make_work_guard(io);

    explicit Session(bool decrypt, bool shared_chain = false) {
        op.count_media_only = !decrypt;
        op.endpoint->add_media(zel::rtc::MediaKind::Video, zel::rtc::Direction::RecvOnly);
        zel::rtc::ChannelConfig ctl;
        ctl.label = "zel-ctl";
        (void)op.endpoint->add_channel(ctl);
        auto offer = op.endpoint->create_offer();
        zel::transport_ports::WebRtcTransportFactory factory(
            shared_chain ? asio::any_io_executor(chain) : asio::any_io_executor(io.get_executor()));
        core::TransportConfig config;
        config.host_ips = {zel::url::IpAddress::v4({127, 0, 0, 1})};
        handle = std::move(*factory.start(config));
        runner = std::jthread([this] { io.run(); });
        second = std::jthread([this] { io.run(); });
        // On a strand, as bind_operator asks.
        auto bound = asio::co_spawn(
            asio::make_strand(io),
            [&]() -> asio::awaitable<bool> {
                auto answer = co_await handle->accept_offer((**offer).text);
                if (!answer)
                    co_return false;
                (void)op.endpoint->accept_answer(**offer, *zel::rtc::parse_answer(*answer));
                asio::co_spawn(io, op.pump(), asio::detached);
                co_return co_await zel::transport_ports::test::bind_operator<core::driver_event::Bound>(*handle, op);
            },
            asio::use_future);
        if (!bound.get())
            std::abort();
    }
    ~Session() {
        asio::co_spawn(io, [this]() -> asio::awaitable<void> {
            co_await handle->close();
            op.stop = true;
        }, asio::use_future).get();
        handle.reset();
        work.reset();
        io.stop();
    }
};

// Packets are counted as they reach the operator's socket, as the floor's
// reader counts them; `decrypt` also has the operator decrypt and reassemble
// every unit on the same two threads, which then bounds the rate.
void send_video(benchmark::State& state, bool decrypt) {
    Session session(decrypt);
    const auto& units = stream_1080p();
    std::uint32_t pts = 0;
    auto before = session.op.datagrams;
    double cpu = cpu_seconds();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        asio::co_spawn(session.io, [&]() -> asio::awaitable<void> {
            for (const auto& unit : units) {
                core::AccessUnit access_unit{unit, pts += 3000, false};  // not a temporary: g++ 12
                (void)co_await session.handle->send_video(std::move(access_unit));
                bytes += unit.size();
            }
        }, asio::use_future).get();
    }
    std::this_thread::sleep_for(100ms);  // the last flight lands
    double packets = static_cast<double>(session.op.datagrams - before);
    state.counters["packets_per_s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_Mbit"] = (cpu_seconds() - cpu) / (static_cast<double>(bytes) * 8 / 1e6);
    state.counters["packets"] = packets;
}
void BM_HandleSendVideo(benchmark::State& state) { send_video(state, false); }
BENCHMARK(BM_HandleSendVideo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
void BM_HandleSendVideoDecrypted(benchmark::State& state) { send_video(state, true); }
BENCHMARK(BM_HandleSendVideoDecrypted)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The 1080p stream sent from the session core's chain while a 1 ms tick on
// that chain stands for the input it handles meanwhile: the transport's
// strand made from the core's (0, one strand for both) or from the pool
// (1, a strand each). Its figures: the stream's rate, and how late the
// core's tick wakes.
void BM_SessionChains(benchmark::State& state) {
    const bool own = state.range(0) == 1;
    Session session(false, !own);
    const asio::any_io_executor core = own ? asio::any_io_executor(asio::make_strand(session.io))
                                           : asio::any_io_executor(session.chain);
    std::atomic<bool> stop = false;
    std::vector<double> late_us;  // the tick's own, read once it has ended
    auto probe = asio::co_spawn(
        core,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(core);
            while (!stop) {
                const auto due = std::chrono::steady_clock::now() + 1ms;
                tick.expires_at(due);
                co_await tick.async_wait(asio::use_awaitable);
                late_us.push_back(std::chrono::duration<double, std::micro>(
                                      std::chrono::steady_clock::now() - due)
                                      .count());
            }
        },
        asio::use_future);
    const auto& units = stream_1080p();
    std::uint32_t pts = 0;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        asio::co_spawn(
            core,
            [&]() -> asio::awaitable<void> {
                for (const auto& unit : units) {
                    core::AccessUnit access_unit{unit, pts += 3000,
                                                 false};  // not a temporary: g++ 12
                    (void)co_await session.handle->send_video(std::move(access_unit));
                    ++sent;
                }
            },
            asio::use_future)
            .get();
    }
    stop = true;
    probe.get();
    std::sort(late_us.begin(), late_us.end());
    const auto at = [&](double q) {
        return late_us.empty()
                   ? 0.0
                   : late_us[static_cast<std::size_t>(q * static_cast<double>(late_us.size() - 1))];
    };
    state.counters["units_per_s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["tick_late_p50_us"] = at(0.5);
    state.counters["tick_late_p99_us"] = at(0.99);
    state.counters["tick_late_max_us"] = at(1.0);
}
BENCHMARK(BM_SessionChains)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// The floor: the same access units cut at the endpoint's packet size, sent
// on one socket to another.
void BM_PlainUdpLoop(benchmark::State& state) {
    asio::io_context io;
    asio::ip::udp::socket sink(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket source(io, {asio::ip::make_address("127.0.0.1"), 0});
    sink.set_option(asio::socket_base::receive_buffer_size(1 << 22));
    auto to = sink.local_endpoint();
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (const auto& unit : stream_1080p())
        for (std::size_t at = 0; at < unit.size(); at += 1160)
            datagrams.emplace_back(unit.begin() + static_cast<std::ptrdiff_t>(at),
                                   unit.begin() + static_cast<std::ptrdiff_t>(std::min(unit.size(), at + 1160)));
    std::atomic<bool> stop = false;
    std::atomic<std::uint64_t> received = 0;
    std::jthread reader([&] {
        std::vector<std::uint8_t> buffer(2048);
        sink.non_blocking(true);
        while (!stop) {
            boost::system::error_code ec;
            sink.receive(asio::buffer(buffer), 0, ec);
            if (!ec)
                ++received;
            else
                std::this_thread::yield();
        }
    });
    double cpu = cpu_seconds();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& d : datagrams) {
            boost::system::error_code ec;
            source.send_to(asio::buffer(d), to, 0, ec);
            bytes += d.size();
        }
    }
    std::this_thread::sleep_for(100ms);
    stop = true;
    double packets = static_cast<double>(received.load());
    state.counters["packets_per_s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_Mbit"] = (cpu_seconds() - cpu) / (static_cast<double>(bytes) * 8 / 1e6);
    state.counters["packets"] = packets;
}
BENCHMARK(BM_PlainUdpLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
