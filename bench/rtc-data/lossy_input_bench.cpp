// Operator input on "zel-ctl" over a lossy path: two endpoints in one
// process, a path of a fixed one-way delay (the argument, in ms) that drops
// a share of datagrams at random
// (both ways, every kind), the operator sending one pointer move every
// 16 ms. Measured on a virtual clock, so that it is the protocol's waiting
// (retransmission timers, messages held behind a lost one on the ordered
// channel) and not this machine's speed: the delay from the write to the
// host's channel event, its median, 99th percentile and largest, and each
// as a ratio to the same run on a lossless path; and the DATA chunks the
// operator's side sent again on each path.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zel/rtc/endpoint.hpp"

namespace {

using namespace zel::rtc;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr Duration kInterval = milliseconds(16);
constexpr std::size_t kMessages = 3000;  // 48 s of pointer moves

struct Peer {
    std::unique_ptr<Endpoint> endpoint;
    SocketAddr address;
    std::optional<ChannelId> ctl;
    std::optional<Instant> timeout;
};

struct Flight {
    bool to_b = false;
    Transmit transmit;
};

struct Delays {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    std::size_t delivered = 0;
    // DATA chunks the operator's SCTP sent again.
    std::uint64_t resent = 0;
};

class LossyPath {
  public:
    LossyPath(Duration one_way, double loss, unsigned seed)
        : one_way_(one_way), loss_(loss), rng_(seed) {
        a_.address = *SocketAddr::parse("10.0.0.1:1000");
        b_.address = *SocketAddr::parse("10.0.0.2:2000");
        a_.endpoint = std::move(*make_endpoint({}, Clock::now()));
        b_.endpoint = std::move(*make_endpoint({}, Clock::now()));
        for (auto* p : {&a_, &b_}) {
            (void)p->endpoint->add_local_candidate(
                {CandidateType::Host, p->address, p->address, "udp"});
        }
        ChannelConfig c;
        c.label = "zel-ctl";
        (void)a_.endpoint->add_channel(c);
    }

    // Set up on the real clock over a lossless path (DTLS keeps its own
    // timers then); false when the channel did not open.
    bool connect() {
        auto pending = a_.endpoint->create_offer();
        auto answer = b_.endpoint->accept_offer(*parse_offer((*pending)->text));
        (void)a_.endpoint->accept_answer(**pending, *parse_answer(*answer));
        const auto end = Clock::now() + std::chrono::seconds(20);
        while ((!a_.ctl || !b_.ctl) && Clock::now() < end) {
            const Instant now = Clock::now();
            drain(a_, now, false);
            drain(b_, now, false);
            bool moved = false;
            while (!in_flight_.empty()) {
                moved = true;
                auto f = std::move(in_flight_.begin()->second);
                in_flight_.erase(in_flight_.begin());
                deliver(f, now, false);
            }
            if (!moved) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return a_.ctl && b_.ctl;
    }

    // The operator's moves, on the virtual clock from the set-up's end.
    Delays run() {
        Instant now = Clock::now();
        const Instant start = now;
        const auto send_at = [&](std::size_t k) {
            return start + kInterval * static_cast<std::int64_t>(k);
        };
        const Instant deadline = send_at(kMessages) + std::chrono::seconds(60);
        std::size_t next = 0;
        sent_.assign(kMessages, Instant{});
        delays_.clear();
        drain(a_, now, true);
        drain(b_, now, true);
        while (delays_.size() < kMessages && now < deadline) {
            Instant at = deadline;
            if (next < kMessages) {
                at = std::min(at, send_at(next));
            }
            if (!in_flight_.empty()) {
                at = std::min(at, in_flight_.begin()->first.first);
            }
            for (auto* p : {&a_, &b_}) {
                if (p->timeout) {
                    at = std::min(at, *p->timeout);
                }
            }
            now = std::max(now, at);
            while (!in_flight_.empty() && in_flight_.begin()->first.first <= now) {
                auto f = std::move(in_flight_.begin()->second);
                in_flight_.erase(in_flight_.begin());
                deliver(f, now, true);
            }
            for (auto* p : {&a_, &b_}) {
                if (p->timeout && *p->timeout <= now) {
                    (void)p->endpoint->handle_timeout(now);
                    drain(*p, now, true);
                }
            }
            while (next < kMessages && send_at(next) <= now) {
                const std::string msg =
                    "{\"t\":\"m\",\"seq\":" + std::to_string(next) + ",\"x\":0.5,\"y\":0.25}";
                auto r = a_.endpoint->write_channel(
                    *a_.ctl, false,
                    {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
                if (!r || !*r) {
                    break;  // the send buffer is full: again at the next step
                }
                sent_[next] = now;
                ++next;
                drain(a_, now, true);
            }
        }
        Delays d;
        d.delivered = delays_.size();
        d.resent = a_.endpoint->stats().data_chunks_resent;
        if (delays_.empty()) {
            return d;
        }
        std::sort(delays_.begin(), delays_.end());
        auto at = [&](double q) {
            const auto i = static_cast<std::size_t>(q * static_cast<double>(delays_.size() - 1));
            return delays_[i];
        };
        d.p50 = at(0.5);
        d.p99 = at(0.99);
        d.max = delays_.back();
        return d;
    }

  private:
    void deliver(Flight& f, Instant now, bool virtual_time) {
        auto& to = f.to_b ? b_ : a_;
        (void)to.endpoint->handle_receive(
            {f.transmit.source, f.transmit.destination, f.transmit.data}, now);
        drain(to, now, virtual_time);
    }

    void drain(Peer& p, Instant now, bool virtual_time) {
        const bool from_a = &p == &a_;
        p.timeout.reset();
        for (;;) {
            auto o = p.endpoint->poll_output();
            if (!o) {
                return;
            }
            if (auto* t = std::get_if<Transmit>(&*o)) {
                if (virtual_time && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
                    continue;
                }
                const Instant arrives = virtual_time ? now + one_way_ : now;
                // From A: towards B.
                in_flight_.emplace(std::pair{arrives, order_++}, Flight{from_a, std::move(*t)});
            } else if (auto* e = std::get_if<Event>(&*o)) {
                if (auto* open = std::get_if<event::ChannelOpen>(e)) {
                    p.ctl = open->id;
                } else if (auto* d = std::get_if<event::ChannelData>(e); d && !from_a) {
                    received(*d, now);
                }
            } else {
                const Instant at = std::get<Timeout>(*o).at;
                if (at <= now) {
                    (void)p.endpoint->handle_timeout(now);
                    continue;
                }
                p.timeout = at;
                return;
            }
        }
    }

    void received(const event::ChannelData& d, Instant now) {
        const std::string text(d.data.begin(), d.data.end());
        const auto at = text.find("\"seq\":");
        if (at == std::string::npos) {
            return;
        }
        const auto seq = std::stoul(text.substr(at + 6));
        if (seq < sent_.size()) {
            delays_.push_back(std::chrono::duration<double, std::milli>(now - sent_[seq]).count());
        }
    }

    Duration one_way_;
    double loss_;
    std::mt19937 rng_;
    Peer a_;  // the operator
    Peer b_;  // the host
    std::map<std::pair<Instant, std::uint64_t>, Flight> in_flight_;
    std::uint64_t order_ = 0;
    std::vector<Instant> sent_;
    std::vector<double> delays_;
};

// The seed of the path's losses: ZEL_LOSS_SEED, to sweep a run over many.
unsigned loss_seed() {
    const char* v = std::getenv("ZEL_LOSS_SEED");
    return v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 7;
}

// One run lossless (the anchor) and one at 20% loss, each on a fresh pair;
// the figures are virtual milliseconds and their ratios.
void BM_CtlInputOnLossyPath(benchmark::State& state) {
    Delays lossless;
    Delays lossy;
    for (auto _ : state) {
        const Duration one_way = milliseconds(state.range(0));
        LossyPath clean(one_way, 0.0, loss_seed());
        LossyPath dropping(one_way, 0.2, loss_seed());
        if (!clean.connect() || !dropping.connect()) {
            state.SkipWithError("zel-ctl did not open");
            return;
        }
        lossless = clean.run();
        lossy = dropping.run();
    }
    if (lossless.delivered != kMessages || lossy.delivered != kMessages) {
        state.SkipWithError("not every input message was delivered");
        return;
    }
    state.counters["lossless_p50_ms"] = lossless.p50;
    state.counters["lossless_p99_ms"] = lossless.p99;
    state.counters["lossless_max_ms"] = lossless.max;
    state.counters["lossy_p50_ms"] = lossy.p50;
    state.counters["lossy_p99_ms"] = lossy.p99;
    state.counters["lossy_max_ms"] = lossy.max;
    state.counters["p50_x"] = lossy.p50 / lossless.p50;
    state.counters["p99_x"] = lossy.p99 / lossless.p99;
    state.counters["max_x"] = lossy.max / lossless.max;
    state.counters["p99_within_1s"] = lossy.p99 <= 1000.0 ? 1 : 0;
    state.counters["seed"] = loss_seed();
    // Sent again on the lossless path: none is needed.
    state.counters["lossless_resent"] = static_cast<double>(lossless.resent);
    state.counters["lossy_resent"] = static_cast<double>(lossy.resent);
}
BENCHMARK(BM_CtlInputOnLossyPath)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
