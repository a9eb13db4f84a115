// The driver's frame: construction, how it closes, the routing of what
// arrives, its timers and the loop that serves commands, datagrams and the
// timer in turn.

#include "zel/transport/driver.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "driver_detail.hpp"
#include "socket_tasks.hpp"
#include "zel/base/debug_text.hpp"
#include "zel/base/log.hpp"
#include "zel/transport/stun.hpp"

namespace zel::transport {

namespace asio = boost::asio;
using driver_detail::engine;
using driver_detail::kTarget;

std::string debug_text(const CloseReason& reason) {
    switch (reason.kind) {
    case CloseReason::Kind::Local:
        return "Local";
    case CloseReason::Kind::Remote:
        return "Remote";
    case CloseReason::Kind::FingerprintMismatch:
        return "FingerprintMismatch";
    case CloseReason::Kind::ProtocolViolation:
        return "ProtocolViolation(" + base::debug_quoted(reason.text) + ")";
    case CloseReason::Kind::EventBacklog:
        return "EventBacklog";
    case CloseReason::Kind::Failed:
        return "Failed(" + base::debug_quoted(reason.text) + ")";
    }
    return "Local";
}

Driver::Driver(std::unique_ptr<rtc::Endpoint> endpoint, SocketMap sockets, DriverSettings settings,
               std::shared_ptr<EventChannel> events, NowFn now)
    : endpoint_(std::move(endpoint)),
      sockets_(std::move(sockets)),
      settings_(std::move(settings)),
      events_(std::move(events)),
      now_(std::move(now)),
      gathering_active_(settings_.gathering_active) {}

Driver::~Driver() { release_sockets(); }

void Driver::release_sockets() {
    for (auto& [address, socket] : sockets_) {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
    sockets_.clear();
}

// ---- closing ----

// Ends the endpoint's connection once, however the close began.
void Driver::disconnect_endpoint() {
    if (disconnect_requested_)
        return;
    disconnect_requested_ = true;
    if (!endpoint_->disconnect())
        alive_ = false;
}

void Driver::close_driver(CloseReason reason) {
    if (close_reason_)
        return;
    log::warn(kTarget, fmt::format("sessão encerrada: {}", debug_text(reason)));
    close_reason_ = std::move(reason);
    drop_held_events();
    disconnect_endpoint();
}

void Driver::fail_driver(const TransportError& error) {
    if (!close_reason_)
        close_reason_ = CloseReason::failed(to_text(error));
    drop_held_events();
    alive_ = false;
}

void Driver::endpoint_failed(const rtc::Error& error) {
    if (error.cause == rtc::ErrorCause::PeerCertificateMismatch) {
        if (!close_reason_)
            close_reason_ = CloseReason::mismatch();
        drop_held_events();
        alive_ = false;
        return;
    }
    fail_driver(engine(error));
}

CloseReason Driver::final_reason() const {
    return close_reason_ ? *close_reason_ : CloseReason::failed("motor WebRTC encerrado");
}

// ---- what arrives ----

void Driver::handle_datagram(const ReceivedDatagram& datagram) {
    auto now = now_();
    if (auto answer = stun::parse_stun_binding_response(datagram.data)) {
        auto match =
            std::find_if(stun_bindings_.begin(), stun_bindings_.end(), [&](const StunBinding& b) {
                return !b.done && b.transaction_id == answer->transaction_id &&
                       b.server == datagram.source && b.local == datagram.local;
            });
        if (match != stun_bindings_.end()) {
            match->done = true;
            if (answer->mapped != datagram.local) {
                rtc::LocalCandidateSpec spec;
                spec.type = rtc::CandidateType::ServerReflexive;
                spec.address = answer->mapped;
                spec.base = datagram.local;
                add_gathered_candidate(spec);
            }
            return;
        }
    }
    if (relay_datagram(datagram, now))
        return;
    feed_endpoint(datagram.source, datagram.local, datagram.data, now);
}

void Driver::feed_endpoint(const rtc::SocketAddr& source, const rtc::SocketAddr& destination,
                           std::span<const std::uint8_t> bytes, rtc::Instant now) {
    rtc::Receive receive{source, destination, bytes};
    if (auto fed = endpoint_->handle_receive(receive, now); !fed) {
        log::debug(kTarget, fmt::format("entrada recusada de {}: {}", source.to_string(),
                                        rtc::to_text(fed.error())));
        if (!endpoint_->is_alive())
            alive_ = false;
        if (!alive_)
            endpoint_failed(fed.error());
    }
}

// ---- timers ----

std::optional<rtc::Instant> Driver::next_deadline() const {
    std::optional<rtc::Instant> earliest;
    auto consider = [&](rtc::Instant at) {
        if (!earliest || at < *earliest)
            earliest = at;
    };
    bool open = false;
    for (const auto& binding : stun_bindings_) {
        if (!binding.done) {
            consider(binding.next_send);
            open = true;
        }
    }
    if (auto relay = relay_deadline())
        consider(*relay);
    if (gathering_active_ && gathering_deadline_ && (open || relay_allocating()))
        consider(*gathering_deadline_);
    if (ice_disconnected_since_)
        consider(*ice_disconnected_since_ + settings_.ice_disconnect_timeout);
    return earliest;
}

std::optional<rtc::Instant> Driver::timer(std::optional<rtc::Instant> endpoint_timeout) const {
    auto own = next_deadline();
    if (own && (!endpoint_timeout || *own < *endpoint_timeout))
        return own;
    return endpoint_timeout;
}

void Driver::handle_timeout() {
    auto now = now_();
    if (auto handled = endpoint_->handle_timeout(now); !handled) {
        endpoint_failed(handled.error());
        return;
    }
    turn_and_stun_timeouts(now);
    if (ice_disconnected_since_ && now - *ice_disconnected_since_ >= settings_.ice_disconnect_timeout) {
        ice_disconnected_since_.reset();
        close_driver(CloseReason::failed(fmt::format("ICE desconectado por mais de {}",
                                                     base::debug_duration(settings_.ice_disconnect_timeout))));
    }
}

// ---- the loop ----

namespace {
// Datagrams served in one pass of the loop at most, so that commands and the
// timer still get their turn under a flood.
constexpr std::size_t kDatagramBatch = 64;
}  // namespace

void Driver::serve_datagram_batch(DatagramChannel& datagrams, const ReceivedDatagram& first) {
    staging_ = true;
    endpoint_->hold_acks(true);
    handle_datagram(first);
    for (std::size_t served = 1; served < kDatagramBatch; ++served) {
        (void)pump_outputs();
        if (!alive_ || close_reason_)
            break;
        bool more = false;
        (void)datagrams.try_receive([&](boost::system::error_code ec, ReceivedDatagram d) {
            if (ec)
                return;
            more = true;
            handle_datagram(d);
        });
        if (!more)
            break;
    }
    endpoint_->hold_acks(false);
    (void)pump_outputs();
    send_queued_transmits();
    deliver_staged_events();
}

asio::awaitable<void> Driver::run(std::shared_ptr<CommandChannel> commands,
                                  std::shared_ptr<DatagramChannel> datagrams) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wake(executor);
    bool datagrams_open = true;
    // A closed source is replaced by one that never delivers.
    CommandChannel idle_commands(executor, 1);
    DatagramChannel idle_datagrams(executor, 1);
    // Seeded once from the system: a random start per wait needs no syscall.
    // Fairness only asks for a varied start, so the clock serves if the
    // system's generator fails.
    std::uint32_t seed = 0;
    if (!rtc::system_random()(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof(seed)))) {
        seed = static_cast<std::uint32_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::minstd_rand chance(seed | 1u);
    while (true) {
        auto endpoint_timeout = pump_outputs();
        // A disconnected endpoint that still gives timeouts ends the loop
        // too: the pump has sent what it had.
        if (disconnect_requested_ && !endpoint_->is_alive())
            alive_ = false;
        if (!alive_)
            break;
        check_gathering_complete();
        auto deadline = timer(endpoint_timeout);

        // Sources already ready are served from a random start; only when
        // none is ready does the loop wait on all three.
        auto start = chance();
        bool served = false;
        for (int i = 0; i < 3 && !served; ++i) {
            switch ((start + i) % 3) {
            case 0:
                if (!commands_closed_ && commands->try_receive([&](boost::system::error_code ec, DriverCommand c) {
                        if (!ec)
                            handle_command(std::move(c));
                    }))
                    served = true;
                break;
            case 1:
                if (std::optional<ReceivedDatagram> first;
                    datagrams_open &&
                    datagrams->try_receive([&](boost::system::error_code ec, ReceivedDatagram d) {
                        if (!ec)
                            first = std::move(d);
                    })) {
                    served = true;
                    if (first)
                        serve_datagram_batch(*datagrams, *first);
                }
                break;
            default:
                if (deadline && *deadline <= now_()) {
                    handle_timeout();
                    served = true;
                }
            }
        }
        if (served)
            continue;

        auto wait = deadline ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*deadline - now_())
                             : std::chrono::steady_clock::duration(std::chrono::hours(24));
        wake.expires_after(wait);
        auto& command_source = commands_closed_ ? idle_commands : *commands;
        auto& datagram_source = datagrams_open ? *datagrams : idle_datagrams;
        auto group = asio::experimental::make_parallel_group(command_source.async_receive(asio::deferred),
                                                             datagram_source.async_receive(asio::deferred),
                                                             wake.async_wait(asio::deferred));
        auto result = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto& [order, cmd_ec, cmd, dg_ec, dg, timer_ec] = result;
        (void)order;
        if (!cmd_ec)
            handle_command(std::move(cmd));
        else if (cmd_ec == asio::experimental::error::channel_closed && !commands_closed_)
            commands_closed();
        if (!dg_ec)
            serve_datagram_batch(*datagrams, dg);
        else if (dg_ec == asio::experimental::error::channel_closed)
            datagrams_open = false;
        if (!timer_ec)
            handle_timeout();
    }

    delete_relays();
    // What strangers sent to our ports, once a session: a line each would be
    // a flood of its own.
    if (const auto dropped = endpoint_->stats().unverified_dropped; dropped > 0)
        log::debug(kTarget, fmt::format("datagramas de origem não verificada descartados: {}", dropped));
    // Ended, once, with up to 5 s of waiting for room.
    auto reason = final_reason();
    // Waits for room by short steps: the session may be slow, never the
    // driver's end for longer than the limit.
    auto give_up = std::chrono::steady_clock::now() + kEndedWait;
    DriverEvent ended = event::Ended{reason};
    bool delivered = false;
    while (events_->is_open() && !(delivered = events_->try_send(boost::system::error_code{}, ended)) &&
           std::chrono::steady_clock::now() < give_up) {
        drop_queued_commands(*commands);
        wake.expires_after(std::chrono::milliseconds(20));
        auto [ignored] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ignored;
    }
    release_sockets();
    // Closing a queue discards what it holds, so a delivered Ended keeps it
    // open: the handle knows Ended is the last event.
    if (!delivered)
        events_->close();
    end_datagram_queue(*datagrams);
    // Closing the queue neither frees what it holds nor wakes a sender waiting
    // for room: both would wait for their answer forever.
    drop_queued_commands(*commands);
    commands->close();
}

}  // namespace zel::transport
