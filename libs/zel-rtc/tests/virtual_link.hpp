#pragma once
// Two whole endpoints in one process on a virtual link: a fixed latency,
// optional loss and reordering, and a virtual clock that jumps to the next
// flight or timeout.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "media/openssl_clock.hpp"
#include "zel/rtc/endpoint.hpp"

namespace zel::rtc::test {

struct LinkPeer {
    std::unique_ptr<Endpoint> endpoint;
    SocketAddr address;
    // Further addresses of the peer's own (local candidates it added).
    std::vector<SocketAddr> more;
    std::vector<Event> events;
    std::optional<Instant> timeout;
    std::vector<Error> errors;

    template <typename T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& e : events) {
            if (const auto* v = std::get_if<T>(&e)) {
                out.push_back(*v);
            }
        }
        return out;
    }
    bool owns(const SocketAddr& at) const {
        return at == address || std::find(more.begin(), more.end(), at) != more.end();
    }
    std::optional<ChannelId> opened(std::string_view label) const {
        for (const auto& o : all<event::ChannelOpen>()) {
            if (o.label == label) {
                return o.id;
            }
        }
        return std::nullopt;
    }
};

struct VirtualLinkOptions {
    Duration latency{};
    unsigned seed = 1;
    // Each datagram also draws whether it is delayed by up to 20 ms more.
    bool reordering = false;
    // A run that reaches its limit leaves the clock at the limit.
    bool advance_to_limit = false;
    // Errors of handle_timeout are kept with the peer's errors.
    bool keep_timeout_errors = false;
};

// A offers, B answers: add A's media and channels, then `negotiate`.
class VirtualLink {
  public:
    explicit VirtualLink(VirtualLinkOptions options) : options_(options), rng_(options.seed) {
        a.address = *SocketAddr::parse("10.0.0.1:1000");
        b.address = *SocketAddr::parse("10.0.0.2:2000");
        a.endpoint = std::move(*make_endpoint({}, clock.now()));
        b.endpoint = std::move(*make_endpoint({}, clock.now()));
        for (auto* p : {&a, &b}) {
            EXPECT_TRUE(p->endpoint->add_local_candidate(
                {CandidateType::Host, p->address, p->address, "udp"}));
        }
    }

    void negotiate(const std::function<void(std::string&)>& edit_answer,
                   const std::function<void(std::string&)>& edit_offer = {}) {
        auto pending = a.endpoint->create_offer();
        std::string offer = (*pending)->text;
        if (edit_offer) {
            edit_offer(offer);
        }
        auto answer = b.endpoint->accept_offer(*parse_offer(offer));
        EXPECT_TRUE(answer) << to_text(answer.error());
        if (edit_answer) {
            edit_answer(*answer);
        }
        EXPECT_TRUE(a.endpoint->accept_answer(**pending, *parse_answer(*answer)));
    }

    LinkPeer& at(const SocketAddr& address) { return a.owns(address) ? a : b; }

    // A datagram someone else puts on the link, from any source it likes:
    // it arrives `later` than the link's latency, never lost.
    void inject(Transmit t, Duration later = {}) {
        flights_.push_back({clock.now() + options_.latency + later, std::move(t)});
    }

    void drain(LinkPeer& p) {
        for (;;) {
            auto o = p.endpoint->poll_output();
            if (!o) {
                p.timeout.reset();
                return;
            }
            if (auto* t = std::get_if<Transmit>(&*o)) {
                if (tap && !tap(*t)) {
                    continue;
                }
                if (!a.owns(t->destination) && !b.owns(t->destination)) {
                    continue;  // to a stranger: nobody on the link answers
                }
                std::uniform_real_distribution<double> u(0, 1);
                if (u(rng_) < loss) {
                    continue;
                }
                Duration delay = options_.latency;
                if (options_.reordering && u(rng_) < reorder) {
                    delay += std::chrono::milliseconds(rng_() % 20);
                }
                flights_.push_back({clock.now() + delay, std::move(*t)});
            } else if (auto* e = std::get_if<Event>(&*o)) {
                p.events.push_back(std::move(*e));
            } else {
                p.timeout = std::get<Timeout>(*o).at;
                return;
            }
        }
    }

    bool run_until(const std::function<bool()>& done, Duration limit) {
        const auto end = clock.now() + limit;
        for (;;) {
            drain(a);
            drain(b);
            if (done()) {
                return true;
            }
            Instant next = end;
            for (const auto& f : flights_) {
                next = std::min(next, f.at);
            }
            for (auto* p : {&a, &b}) {
                if (p->timeout) {
                    next = std::min(next, std::max(*p->timeout, clock.now()));
                }
            }
            if (next >= end) {
                if (options_.advance_to_limit) {
                    clock.advance(end - clock.now());
                }
                return done();
            }
            clock.advance(next - clock.now());
            std::vector<Flight> due;
            for (std::size_t i = 0; i < flights_.size();) {
                if (flights_[i].at <= clock.now()) {
                    due.push_back(std::move(flights_[i]));
                    flights_.erase(flights_.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
            for (auto& f : due) {
                auto& p = at(f.t.destination);
                if (auto r = p.endpoint->handle_receive({f.t.source, f.t.destination, f.t.data},
                                                        clock.now());
                    !r) {
                    p.errors.push_back(r.error());
                }
            }
            for (auto* p : {&a, &b}) {
                if (p->timeout && *p->timeout <= clock.now()) {
                    p->timeout.reset();
                    auto r = p->endpoint->handle_timeout(clock.now());
                    if (!r && options_.keep_timeout_errors) {
                        p->errors.push_back(r.error());
                    }
                }
            }
        }
    }

    VirtualClock clock;
    LinkPeer a;
    LinkPeer b;
    // Sees every datagram sent, as someone on the path would; false drops it.
    std::function<bool(const Transmit&)> tap;
    double loss = 0;
    double reorder = 0;

  private:
    struct Flight {
        Instant at;
        Transmit t;
    };
    VirtualLinkOptions options_;
    std::mt19937 rng_;
    std::vector<Flight> flights_;
};

}  // namespace zel::rtc::test
