#pragma once
// The host side of the input benchmarks: a real transport on loopback UDP
// with an operator endpoint on its own thread, and a consumer that drains the
// transport's events the way the session's run loop does, reads every
// control message as an InputMsg and hands the messages of one wake-up to an
// input port together.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "operator_peer.hpp"
#include "zel/agent_core/input_msg.hpp"
#include "zel/agent_core/ports.hpp"
#include "zel/transport_ports/transport_port.hpp"

namespace zel::bench::input {

namespace asio = boost::asio;
namespace core = zel::agent_core;
namespace rtc = zel::rtc;
using namespace std::chrono_literals;
using zel::transport_ports::test::Operator;

constexpr std::size_t kMessages = 2000;

// What an operator's burst looks like: pointer moves, now and then a click.
inline std::vector<std::string> burst(std::uint64_t& seq, std::size_t count = kMessages) {
    std::vector<std::string> out;
    out.reserve(count);
    while (out.size() < count) {
        if (seq % 100 == 0) {
            out.push_back(R"({"t":"b","down":true,"b":"0"})");
            out.push_back(R"({"t":"b","down":false,"b":"0"})");
        }
        ++seq;
        out.push_back(fmt::format(R"({{"t":"m","seq":{},"x":{},"y":{}}})", seq,
                                  static_cast<double>(seq % 1000) / 1000.0, 0.5));
    }
    out.resize(count);
    return out;
}

// CPU seconds of a clock: a thread's, or CLOCK_THREAD_CPUTIME_ID for the caller.
inline double cpu_clock(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline double thread_cpu(pthread_t thread) {
    if (thread == pthread_t{})
        return 0;  // a thread not started
    clockid_t id{};
    pthread_getcpuclockid(thread, &id);
    return cpu_clock(id);
}

// One control message read as the session reads it.
inline auto read_input(std::span<const std::uint8_t> bytes) {
    return core::parse_input_msg(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Counts what reaches it, and hands it on when given a port to feed.
struct CountingPort final : core::InputSink {
    std::atomic<std::uint64_t> messages = 0;
    std::atomic<std::uint64_t> calls = 0;
    core::InputSink* next = nullptr;
    void input(const core::InputMsg& m) override {
        if (next)
            next->input(m);
        ++messages;
        ++calls;
    }
    void input_batch(std::span<const core::InputMsg> m) override {
        if (next)
            next->input_batch(m);
        messages += m.size();
        ++calls;
    }
    void release_all() override {}
    void clipboard(std::span<const std::uint8_t>) override {}
    void file(std::span<const std::uint8_t>) override {}
};

// The host's runtime has two threads, as the transport benchmark gives it, or
// one; the operator has its own thread, so its work is not counted.
struct Host {
    asio::io_context io;
    asio::io_context op_io;
    Operator op{op_io};
    std::unique_ptr<core::TransportHandle> handle;
    CountingPort port;
    decltype(asio::make_work_guard(io)) work = asio::make_work_guard(io);
    decltype(asio::make_work_guard(op_io)) op_work = asio::make_work_guard(op_io);
    std::jthread host_a, host_b, op_thread;
    std::atomic<bool> stopping = false;
    // How the transport ended, if it did before the benchmark closed it.
    std::optional<core::CloseReasonKind> ended;
    std::promise<void> consumed;  // the consumer saw the end of the events

    // `threads`: the host's runtime threads, 1 or 2.
    explicit Host(int threads = 2) {
        zel::rtc::ChannelConfig ctl;
        ctl.label = "zel-ctl";
        (void)op.endpoint->add_channel(ctl);
        auto offer = op.endpoint->create_offer();
        zel::transport_ports::WebRtcTransportFactory factory(io.get_executor());
        core::TransportConfig config;
        config.host_ips = {zel::url::IpAddress::v4({127, 0, 0, 1})};
        handle = std::move(*factory.start(config));
        // Named, so that a profile tells the host's threads from the operator's.
        host_a = std::jthread([this] { pthread_setname_np(pthread_self(), "host-runtime"); io.run(); });
        if (threads > 1)
            host_b = std::jthread([this] { pthread_setname_np(pthread_self(), "host-runtime"); io.run(); });
        auto answer = asio::co_spawn(io, handle->accept_offer((**offer).text), asio::use_future).get();
        if (!answer)
            std::abort();
        (void)op.endpoint->accept_answer(**offer, *zel::rtc::parse_answer(*answer));
        asio::co_spawn(op_io, op.pump(), asio::detached);
        op_thread = std::jthread([this] { pthread_setname_np(pthread_self(), "operator"); op_io.run(); });
        auto bound = asio::co_spawn(asio::make_strand(io),
                                    zel::transport_ports::test::bind_operator<core::driver_event::Bound>(*handle, op),
                                    asio::use_future);
        if (!bound.get())
            std::abort();
        asio::co_spawn(asio::make_strand(io), consume(), asio::detached);
        while (!ready())
            std::this_thread::sleep_for(1ms);
    }
    ~Host() {
        stopping = true;
        asio::co_spawn(io, handle->close(), asio::use_future).get();
        consumed.get_future().wait();
        asio::post(op_io, asio::use_future([this] { op.stop = true; })).get();
        handle.reset();
        work.reset();
        op_work.reset();
        io.stop();
        op_io.stop();
    }
    bool ready() {
        return asio::post(op_io, asio::use_future([this] { return op.ctl.has_value(); })).get();
    }

    // As the session's run loop: one wait, then whatever is already queued;
    // the control messages of one wake-up go to the port together.
    asio::awaitable<void> consume() {
        std::vector<core::InputMsg> batch;
        auto take = [&](core::DriverEvent& e) {
            if (auto* data = std::get_if<core::driver_event::ChannelData>(&e)) {
                if (auto m = read_input(data->bytes))
                    batch.push_back(std::move(*m));
            }
        };
        while (auto event = co_await handle->next_event()) {
            if (auto* end = std::get_if<core::driver_event::Ended>(&*event); end && !stopping)
                ended = end->reason.kind;
            take(*event);
            while (auto more = handle->try_next_event())
                take(*more);
            if (!batch.empty())
                port.input_batch(batch);
            batch.clear();
        }
        consumed.set_value();
    }

    // On the operator's thread: the burst written, and what it produced sent.
    void send(const std::vector<std::string>& texts) {
        asio::post(op_io, asio::use_future([&] {
            for (const auto& t : texts) {
                auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
                (void)op.endpoint->write_channel(*op.ctl, false, bytes);
            }
            for (;;) {
                auto out = op.endpoint->poll_output();
                if (!out)
                    break;
                if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
                    boost::system::error_code ec;
                    op.socket.send_to(asio::buffer(t->data), zel::transport::to_asio(t->destination), 0, ec);
                } else if (std::holds_alternative<rtc::Timeout>(*out)) {
                    break;
                }
            }
        })).get();
    }
};

}  // namespace zel::bench::input
