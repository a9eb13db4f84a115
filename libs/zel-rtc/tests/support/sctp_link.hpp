#pragma once
// Two SCTP associations, ours or the usrsctp peer on either end, joined by a
// packet link with a virtual clock that jumps to the next delivery or
// timeout. Each direction has its own latency, loss, duplication, bounded
// reordering and an optional blackout window; one seed makes a run repeat.
// ZEL_SCTP_LINK_TRACE=1 in the environment prints every packet as it is sent;
// ZEL_SCTP_LINK_SEED=N adds N to every seed (to sweep for rare faults).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usrsctp_peer.hpp"
#include "zel/rtc/sctp.hpp"

namespace zel::rtc::test {

// One line on a packet's chunks, for traces: the type of each, with the
// TSN and flags of DATA, the cumulative TSN, window and gap count of SACK,
// and the parameters of RE-CONFIG (a request's number, the number it
// answers, its last TSN and streams; a response's number and result).
inline std::string describe_packet(std::span<const std::uint8_t> p) {
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(p[at]) << 24 |
               static_cast<std::uint32_t>(p[at + 1]) << 16 |
               static_cast<std::uint32_t>(p[at + 2]) << 8 | p[at + 3];
    };
    std::string out = std::to_string(p.size()) + " bytes:";
    for (std::size_t at = 12; at + 4 <= p.size();) {
        const std::size_t len = static_cast<std::size_t>(p[at + 2]) << 8 | p[at + 3];
        out += " " + std::to_string(p[at]);
        if (p[at] == 0 && len >= 16 && at + 8 <= p.size()) {
            out +=
                "[tsn " + std::to_string(u32(at + 4)) + " flags " + std::to_string(p[at + 1]) + "]";
        } else if (p[at] == 3 && len >= 16 && at + 16 <= p.size()) {
            out += "[cum " + std::to_string(u32(at + 4)) + " rwnd " + std::to_string(u32(at + 8)) +
                   " gaps " + std::to_string(p[at + 12] << 8 | p[at + 13]) + "]";
        } else if (p[at] == 130 && at + len <= p.size()) {
            for (std::size_t q = at + 4; q + 8 <= at + len;) {
                const std::size_t type = static_cast<std::size_t>(p[q]) << 8 | p[q + 1];
                const std::size_t plen = static_cast<std::size_t>(p[q + 2]) << 8 | p[q + 3];
                if (plen < 8 || q + plen > at + len) {
                    break;
                }
                if (type == 13 && plen >= 16) {
                    out += "[request " + std::to_string(u32(q + 4)) + " answers " +
                           std::to_string(u32(q + 8)) + " last " + std::to_string(u32(q + 12)) +
                           " streams";
                    for (std::size_t k = q + 16; k + 2 <= q + plen; k += 2) {
                        out += " " + std::to_string(p[k] << 8 | p[k + 1]);
                    }
                    out += "]";
                } else if (type == 16 && plen >= 12) {
                    out += "[response " + std::to_string(u32(q + 4)) + " result " +
                           std::to_string(u32(q + 8)) + "]";
                } else {
                    out += "[param " + std::to_string(type) + "]";
                }
                q += (plen + 3) & ~std::size_t{3};
            }
        }
        if (len < 4) {
            break;
        }
        at += (len + 3) & ~std::size_t{3};
    }
    return out;
}

// The calls the link makes, whichever stack answers them.
class SctpEnd {
  public:
    virtual ~SctpEnd() = default;
    virtual std::expected<void, Error> connect(Instant now) = 0;
    virtual std::expected<void, Error> handle_packet(std::span<const std::uint8_t> packet,
                                                     Instant now) = 0;
    virtual std::expected<void, Error> handle_timeout(Instant now) = 0;
    virtual std::optional<Instant> timeout() const = 0;
    virtual std::optional<std::vector<std::uint8_t>> poll_transmit() = 0;
    virtual std::optional<SctpEvent> poll_event() = 0;
    // `now`: the clock, for ours, as the endpoint hands it with a write.
    virtual std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                            std::span<const std::uint8_t> data,
                                            const SctpSendOptions& options,
                                            std::optional<Instant> now = std::nullopt) = 0;
    virtual void reset_stream(std::uint16_t stream) = 0;
    // The path's round trip as the endpoint hands it to ours (ICE's); the
    // usrsctp peer measures its own.
    virtual void set_round_trip(Duration rtt) = 0;
    virtual void close() = 0;
    virtual bool is_up() const = 0;
    virtual std::size_t pending_events() const = 0;
};

template <typename T>
class SctpEndOf final : public SctpEnd {
  public:
    explicit SctpEndOf(std::unique_ptr<T> a) : a_(std::move(a)) {}
    std::expected<void, Error> connect(Instant now) override { return a_->connect(now); }
    std::expected<void, Error> handle_packet(std::span<const std::uint8_t> p,
                                             Instant now) override {
        return a_->handle_packet(p, now);
    }
    std::expected<void, Error> handle_timeout(Instant now) override {
        return a_->handle_timeout(now);
    }
    std::optional<Instant> timeout() const override { return a_->timeout(); }
    std::optional<std::vector<std::uint8_t>> poll_transmit() override {
        return a_->poll_transmit();
    }
    std::optional<SctpEvent> poll_event() override { return a_->poll_event(); }
    std::expected<bool, Error> send(std::uint16_t stream, std::uint32_t ppid,
                                    std::span<const std::uint8_t> data,
                                    const SctpSendOptions& options,
                                    std::optional<Instant> now = std::nullopt) override {
        if constexpr (requires { a_->send(stream, ppid, data, options, now); }) {
            return a_->send(stream, ppid, data, options, now);
        } else {
            return a_->send(stream, ppid, data, options);
        }
    }
    void reset_stream(std::uint16_t stream) override { a_->reset_stream(stream); }
    void set_round_trip(Duration rtt) override {
        if constexpr (requires { a_->set_round_trip(rtt); }) {
            a_->set_round_trip(rtt);
        }
    }
    void close() override { a_->close(); }
    bool is_up() const override { return a_->is_up(); }
    std::size_t pending_events() const override { return a_->pending_events(); }

  private:
    std::unique_ptr<T> a_;
};

enum class SctpStack { Ours, Usrsctp };

inline std::string_view stack_name(SctpStack s) {
    return s == SctpStack::Ours ? "Ours" : "Usrsctp";
}

inline std::expected<std::unique_ptr<SctpEnd>, Error> make_sctp_end(SctpStack stack,
                                                                    const SctpConfig& config) {
    if (stack == SctpStack::Ours) {
        auto a = SctpAssociation::create(config);
        if (!a) {
            return std::unexpected(a.error());
        }
        return std::make_unique<SctpEndOf<SctpAssociation>>(std::move(*a));
    }
    auto p = UsrsctpPeer::create(config);
    if (!p) {
        return std::unexpected(p.error());
    }
    return std::make_unique<SctpEndOf<UsrsctpPeer>>(std::move(*p));
}

// What happens to the packets of one direction.
struct LinkDirection {
    std::chrono::milliseconds latency{5};
    double loss = 0;
    double duplicate = 0;
    // Share of packets held back by up to `max_reorder` more than the latency.
    double reorder = 0;
    std::chrono::milliseconds max_reorder{20};
    // Packets sent in [blackout_from, blackout_until) are lost.
    std::optional<Instant> blackout_from;
    Instant blackout_until = Instant::max();
};

struct Outgoing {
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> data;
    SctpSendOptions options;
};

struct LinkSide {
    std::unique_ptr<SctpEnd> sctp;
    std::vector<SctpEvent> events;
    std::vector<Error> errors;
    std::deque<Outgoing> outbox;  // sent as the send buffer takes them
    std::size_t sent = 0;
    bool hold_events = false;  // the owner takes no events for now
    // The outbox goes with the link's clock (as the endpoint's writes do,
    // so that ours times them), not the last one ours was handed.
    bool send_with_clock = false;

    template <typename T>
    std::vector<const T*> all() const {
        std::vector<const T*> out;
        for (const auto& e : events) {
            if (const auto* v = std::get_if<T>(&e)) {
                out.push_back(v);
            }
        }
        return out;
    }
    // Messages whose ppid lies in [first, first + count).
    std::size_t received_in(std::uint32_t first, std::size_t count) const {
        std::size_t n = 0;
        for (const auto& e : events) {
            if (const auto* m = std::get_if<sctp_event::Message>(&e)) {
                n += m->ppid >= first && m->ppid - first < count;
            }
        }
        return n;
    }
    template <typename T>
    bool has() const {
        return std::any_of(events.begin(), events.end(),
                           [](const SctpEvent& e) { return std::holds_alternative<T>(e); });
    }
};

class SctpLink {
  public:
    SctpLink(SctpStack a_stack, SctpStack b_stack, const SctpConfig& a_config,
             const SctpConfig& b_config, unsigned seed)
        : rng_(seed + seed_offset()) {
        auto ea = make_sctp_end(a_stack, a_config);
        auto eb = make_sctp_end(b_stack, b_config);
        if (ea && eb) {
            a.sctp = std::move(*ea);
            b.sctp = std::move(*eb);
        } else {
            setup_error = ea ? eb.error() : ea.error();
        }
    }

    bool ready() const { return a.sctp && b.sctp; }

    static unsigned seed_offset() {
        const char* v = std::getenv("ZEL_SCTP_LINK_SEED");
        return v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 0;
    }

    // Steps until `done` holds or `limit` of virtual time has passed.
    bool run_until(const std::function<bool()>& done, Duration limit) {
        const auto end = now + limit;
        usrsctp_clock_at(now);
        for (std::size_t steps = 0; steps < kMaxSteps; ++steps) {
            pump(a, a_to_b, true);
            pump(b, b_to_a, false);
            if (done()) {
                return true;
            }
            Instant next = end;
            for (const auto& f : flights_) {
                next = std::min(next, f.at);
            }
            for (auto* s : {&a, &b}) {
                if (auto t = s->sctp->timeout()) {
                    next = std::min(next, std::max(*t, now));
                }
            }
            if (next >= end) {
                now = end;
                return done();
            }
            now = next;
            usrsctp_clock_at(now);
            deliver_due();
            for (auto* s : {&a, &b}) {
                if (auto t = s->sctp->timeout(); t && *t <= now) {
                    if (auto r = s->sctp->handle_timeout(now); !r) {
                        s->errors.push_back(r.error());
                    }
                }
            }
        }
        return false;
    }

    // The link's state, for a failure's message.
    std::string state() const {
        std::string out;
        for (const auto* s : {&a, &b}) {
            out += s == &a ? "a: " : "; b: ";
            out += s->sctp->is_up() ? "up" : "down";
            out += ", sent " + std::to_string(s->sent) + ", waiting " +
                   std::to_string(s->outbox.size()) + ", events " +
                   std::to_string(s->events.size()) + ", errors " +
                   std::to_string(s->errors.size());
        }
        out += "; in flight " + std::to_string(flights_.size()) + ", packets " +
               std::to_string(next_order_);
        return out;
    }

    bool both_up() const { return a.sctp->is_up() && b.sctp->is_up(); }

    // Both sides up, or false after `limit`.
    bool handshake(bool a_connects, bool b_connects, Duration limit = std::chrono::seconds(60)) {
        usrsctp_clock_at(now);
        if (a_connects) {
            record(a, a.sctp->connect(now));
        }
        if (b_connects) {
            record(b, b.sctp->connect(now));
        }
        return run_until([&] { return a.has<sctp_event::Up>() && b.has<sctp_event::Up>(); }, limit);
    }

    static void record(LinkSide& s, const std::expected<void, Error>& r) {
        if (!r) {
            s.errors.push_back(r.error());
        }
    }

    Instant now{};
    LinkSide a;
    LinkSide b;
    LinkDirection a_to_b;
    LinkDirection b_to_a;
    std::optional<Error> setup_error;
    // Sees every packet as sent, before the link's losses (true: from a).
    std::function<void(bool, std::span<const std::uint8_t>)> tap;
    // Loses the packets for which it gives true, before the link's losses:
    // one chosen packet, where a fault needs that one lost.
    std::function<bool(bool, std::span<const std::uint8_t>)> drop;
    // Holds a packet back by what it gives beyond the link's latency: a
    // chosen packet overtaken by the next.
    std::function<Duration(bool, std::span<const std::uint8_t>)> hold;

  private:
    static constexpr std::size_t kMaxSteps = 20'000'000;

    struct Flight {
        Instant at;
        std::uint64_t order;
        bool to_b;
        std::vector<std::uint8_t> packet;
    };

    void pump(LinkSide& s, const LinkDirection& d, bool from_a) {
        while (!s.outbox.empty() && s.sctp->is_up()) {
            auto& o = s.outbox.front();
            auto r = s.send_with_clock ? s.sctp->send(o.stream, o.ppid, o.data, o.options, now)
                                       : s.sctp->send(o.stream, o.ppid, o.data, o.options);
            if (!r) {
                s.errors.push_back(r.error());
                s.outbox.clear();
                break;
            }
            if (!*r) {
                break;  // the send buffer is full: again after the next step
            }
            s.outbox.pop_front();
            ++s.sent;
        }
        while (auto p = s.sctp->poll_transmit()) {
            if (tap) {
                tap(from_a, *p);
            }
            if (trace_) {
                std::fprintf(stderr, "%.3f %s %s\n",
                             std::chrono::duration<double>(now.time_since_epoch()).count(),
                             from_a ? "a>b" : "b>a", describe_packet(*p).c_str());
            }
            if (drop && drop(from_a, *p)) {
                continue;
            }
            const Duration extra = hold ? hold(from_a, *p) : Duration::zero();
            transmit(d, from_a, std::move(*p), extra);  // from a: towards b
        }
        while (!s.hold_events) {
            auto e = s.sctp->poll_event();
            if (!e) {
                break;
            }
            s.events.push_back(std::move(*e));
        }
    }

    void transmit(const LinkDirection& d, bool to_b, std::vector<std::uint8_t> packet,
                  Duration extra) {
        if (d.blackout_from && now >= *d.blackout_from && now < d.blackout_until) {
            return;
        }
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) < d.loss) {
            return;
        }
        const int copies = u(rng_) < d.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            Duration delay = d.latency + extra;
            if (u(rng_) < d.reorder) {
                delay += std::chrono::microseconds(rng_() % (d.max_reorder.count() * 1000 + 1));
            }
            flights_.push_back({now + delay, next_order_++, to_b, packet});
        }
    }

    void deliver_due() {
        std::vector<Flight> due;
        for (std::size_t i = 0; i < flights_.size();) {
            if (flights_[i].at <= now) {
                due.push_back(std::move(flights_[i]));
                flights_[i] = std::move(flights_.back());
                flights_.pop_back();
            } else {
                ++i;
            }
        }
        std::sort(due.begin(), due.end(), [](const Flight& x, const Flight& y) {
            return x.at != y.at ? x.at < y.at : x.order < y.order;
        });
        for (auto& f : due) {
            auto& s = f.to_b ? b : a;
            if (auto r = s.sctp->handle_packet(f.packet, now); !r) {
                s.errors.push_back(r.error());
            }
        }
    }

    bool trace_ = std::getenv("ZEL_SCTP_LINK_TRACE") != nullptr;
    std::mt19937 rng_;
    std::vector<Flight> flights_;
    std::uint64_t next_order_ = 0;
};

// A message's bytes follow from its id, so the receiver can check them.
inline std::vector<std::uint8_t> message_bytes(std::uint32_t id, std::size_t size) {
    std::vector<std::uint8_t> data(size);
    std::uint32_t x = id * 2654435761U + 1;
    for (auto& byte : data) {
        x = x * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return data;
}

}  // namespace zel::rtc::test
