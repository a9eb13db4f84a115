// The driver's events: what the endpoint reports, checked against the
// session's limits, held until the fingerprint is bound and then delivered
// to the session's queue.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zel/transport/driver.hpp"
#include "zel/transport/fingerprint.hpp"

namespace zel::transport {

namespace {

// Wide enough for a 64-bit time multiplied by 90000, which needs at most 81 bits. __extension__
// keeps pedantic builds from warning about the non-standard type.
__extension__ using Wide = unsigned __int128;

std::uint64_t saturating_u64(double value) {
    // Written as a negation so that NaN, for which every comparison is false, also gives 0.
    if (!(value > 0))
        return 0;
    // The literal rounds to 2^64 as a double. Converting a value that large to uint64_t is
    // undefined, so it is capped first.
    if (value >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// What a held event keeps in memory.
std::size_t held_size(const DriverEvent& event) {
    if (auto* data = std::get_if<event::ChannelData>(&event))
        return data->data.size();
    if (auto* media = std::get_if<event::MediaData>(&event))
        return media->data ? media->data->size() : 0;
    // Other events count as no bytes, so only the limit on the number of held events bounds them.
    return 0;
}

}  // namespace

void Driver::emit_event(DriverEvent event) {
    // Once a close reason is set, new events are dropped; those already staged are still delivered
    // by deliver_staged_events.
    if (close_reason_)
        return;
    // While a datagram batch is being served, events wait in staged_ in the order they were
    // emitted, and reach the session after the batch's transmits are sent.
    if (staging_) {
        staged_.push_back(std::move(event));
        return;
    }
    offer_event(std::move(event));
}

void Driver::deliver_staged_events() {
    staging_ = false;
    auto staged = std::move(staged_);
    staged_.clear();
    // Each was emitted before any close; only a backlog met here drops the rest.
    for (auto& event : staged) {
        if (close_reason_ && close_reason_->kind == CloseReason::Kind::EventBacklog)
            break;
        // Calls offer_event directly, because emit_event would discard these events if a close
        // reason was recorded later in the same batch.
        offer_event(std::move(event));
    }
}

void Driver::offer_event(DriverEvent event) {
    // Never waits, so a slow session cannot stall the driver; a full queue is dealt with below.
    if (events_->try_send(boost::system::error_code{}, std::move(event)))
        return;
    if (!events_->is_open())
        return;  // the session no longer listens
    // A moved-from variant keeps its alternative, so this test stays valid after the failed send.
    // Media may be lost: the loss is counted and a keyframe requested, since later frames can
    // depend on the missing one. Losing any other event would leave the session with a false
    // picture, so that closes it.
    if (std::holds_alternative<event::MediaData>(event)) {
        ++stats_.media_units_dropped;
        if (video_mid_)
            (void)endpoint_->request_keyframe(*video_mid_);
        return;
    }
    close_driver(CloseReason::backlog());
}

void Driver::queue_or_dispatch_event(DriverEvent event) {
    if (close_reason_)
        return;
    if (bound_) {
        emit_event(std::move(event));
        return;
    }
    // Measured before the event is moved into the queue.
    const std::size_t bytes = held_size(event);
    // Comparing with the remaining room avoids an overflowing sum, and cannot wrap because
    // admission keeps held_bytes_ within the budget. With a budget of 1000 and 900 held, 100 more
    // bytes fit and 101 close the session.
    if (held_events_.size() < settings_.limits.max_pending_events &&
        bytes <= max_pending_bytes(settings_.limits) - held_bytes_) {
        held_bytes_ += bytes;
        held_events_.push_back(std::move(event));
        return;
    }
    close_driver(CloseReason::violation("eventos demais antes da vinculação do fingerprint"));
}

void Driver::drop_held_events() {
    held_events_.clear();
    // Reset together with the queue, or later room checks would count bytes no longer held.
    held_bytes_ = 0;
}

// ---- fingerprint binding ----

void Driver::check_fingerprint_binding() {
    // Runs after the remote SDP is applied, after bind_fingerprint and after the DTLS connection,
    // in whatever order they come; the last of them completes the binding.
    if (!expected_fingerprint_ || !remote_fingerprint_)
        return;
    // A conflict between the two fingerprints ends the session at once, without waiting for the
    // handshake.
    if (*expected_fingerprint_ != *remote_fingerprint_) {
        close_driver(CloseReason::mismatch());
        return;
    }
    if (!dtls_connected_ || bound_)
        return;
    // The SDP only announces a fingerprint. What binds the session is the certificate presented in
    // the handshake, and a missing one counts as a mismatch.
    auto presented = endpoint_->remote_certificate_fingerprint();
    if (!presented) {
        close_driver(CloseReason::mismatch());
        return;
    }
    auto normalised = fingerprint_sha256(*presented);
    if (!normalised || *normalised != *expected_fingerprint_) {
        close_driver(CloseReason::mismatch());
        return;
    }
    // Set before anything is emitted. Bound goes first, so the session learns of the binding
    // before it sees the held events.
    bound_ = true;
    emit_event(event::Bound{settings_.local_fingerprint});
    held_bytes_ = 0;
    // Each event leaves the queue before it is emitted, because a backlog met there calls
    // close_driver, which clears held_events_ and ends this loop.
    while (!held_events_.empty() && !close_reason_) {
        auto next = std::move(held_events_.front());
        held_events_.pop_front();
        emit_event(std::move(next));
    }
}

void Driver::handle_endpoint_event(rtc::Event& event, rtc::Instant now) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, rtc::event::Connected>) {
                dtls_connected_ = true;
                check_fingerprint_binding();
            } else if constexpr (std::is_same_v<E, rtc::event::IceStateChanged>) {
                // The first Disconnected sets the start of the timeout and repeats do not extend
                // it; only Connected or Completed cancels it. next_deadline and handle_timeout
                // read this instant.
                if (e.state == IceState::Connected || e.state == IceState::Completed)
                    ice_disconnected_since_.reset();
                else if (e.state == IceState::Disconnected && !ice_disconnected_since_)
                    ice_disconnected_since_ = now;
                // Emitted without being held, so the session can follow ICE progress before the
                // fingerprint is bound.
                emit_event(event::IceStateChanged{e.state});
            } else if constexpr (std::is_same_v<E, rtc::event::MediaAdded>) {
                // The first video medium wins; on the offering side create_offer has already set
                // the mid.
                if (e.kind == rtc::MediaKind::Video && !video_mid_) {
                    video_mid_ = e.mid;
                    video_direction_ = e.direction;
                }
            } else if constexpr (std::is_same_v<E, rtc::event::MediaData>) {
                on_media(e);
            } else if constexpr (std::is_same_v<E, rtc::event::ChannelOpen>) {
                on_channel_open(e);
            } else if constexpr (std::is_same_v<E, rtc::event::ChannelData>) {
                on_channel_data(e);
            } else if constexpr (std::is_same_v<E, rtc::event::ChannelClose>) {
                on_channel_close(e);
            } else if constexpr (std::is_same_v<E, rtc::event::PeerStats>) {
                on_peer_stats(e);
            } else if constexpr (std::is_same_v<E, rtc::event::EgressBitrateEstimate>) {
                if (e.twcc)
                    stats_.bitrate_estimate = saturating_u64(std::ceil(e.bits_per_second));
            } else if constexpr (std::is_same_v<E, rtc::event::KeyframeRequest>) {
                // Held until the binding like media and channel events, because it originates from
                // a peer not yet verified.
                queue_or_dispatch_event(event::KeyframeRequested{});
            } else if constexpr (std::is_same_v<E, rtc::event::Closed>) {
                // The peer has closed (close_notify, SCTP ABORT or SHUTDOWN):
                // nothing more will come, so the driver ends now rather than
                // leave its sockets to the watchdog or the session's close.
                if (!close_reason_)
                    close_reason_ = CloseReason::remote();
                drop_held_events();
                disconnect_endpoint();
            }
        },
        event);
}

void Driver::on_media(rtc::event::MediaData& media) {
    // Data for any other medium, or without a payload, is ignored rather than treated as a
    // violation.
    if (!video_mid_ || media.mid != *video_mid_ || !media.data)
        return;
    if (media.data->size() > settings_.limits.max_access_unit) {
        close_driver(CloseReason::violation(
            fmt::format("unidade de acesso de {} bytes acima do limite", media.data->size())));
        return;
    }
    ++stats_.media_units_received;
    std::uint64_t time = media.time;
    // Rescales to 90000 Hz: time 96000 at 48000 Hz is 2 s and becomes 180000. A clock rate of 0
    // leaves the time as it is and avoids a division by zero.
    if (media.clock_rate != 90000 && media.clock_rate != 0)
        time =
            static_cast<std::uint64_t>(static_cast<Wide>(media.time) * 90000u / media.clock_rate);
    queue_or_dispatch_event(
        event::MediaData{std::move(media.data), time, media.keyframe.value_or(false)});
}

void Driver::on_channel_open(const rtc::event::ChannelOpen& open) {
    auto kind = channel_kind_from_label(open.label);
    auto config = endpoint_->channel(open.id);
    // A channel must have a known label, be ordered and fully reliable, and be the only open one
    // of its kind; anything else closes the session.
    bool allowed = kind && config && config->ordered && !config->max_retransmits &&
                   !config->max_packet_lifetime &&
                   std::none_of(channels_.begin(), channels_.end(),
                                [&](const auto& e) { return e.second == *kind; });
    if (!allowed) {
        close_driver(
            CloseReason::violation(fmt::format("DataChannel não permitido: {}", open.label)));
        return;
    }
    // From here on data for this id is accepted and send_on_channel can find the kind.
    channels_[open.id] = *kind;
    queue_or_dispatch_event(event::ChannelOpen{*kind});
}

void Driver::on_channel_data(rtc::event::ChannelData& data) {
    auto it = channels_.find(data.id);
    if (it == channels_.end())
        return;
    auto limit = message_limit(it->second, settings_.limits);
    // The larger of the two sizes is judged, so a message reported as oversized is refused even
    // when its data is short or empty. A size equal to the limit passes.
    const std::size_t size = std::max(data.data.size(), data.oversized);
    if (size > limit) {
        close_driver(CloseReason::violation(fmt::format(
            "mensagem de {} bytes acima do limite de {} em {}", size, limit, label(it->second))));
        return;
    }
    ++stats_.channel_messages_received;
    queue_or_dispatch_event(event::ChannelData{it->second, std::move(data.data)});
}

void Driver::on_channel_close(const rtc::event::ChannelClose& close) {
    auto it = channels_.find(close.id);
    if (it == channels_.end())
        return;
    auto kind = it->second;
    // Removing the entry frees the kind, so a later channel with the same label can be allowed
    // again.
    channels_.erase(it);
    queue_or_dispatch_event(event::ChannelClosed{kind});
}

void Driver::on_peer_stats(const rtc::event::PeerStats& report) {
    // Rates need two reports, so the first one only sets the baseline. 125000 bytes more after 2 s
    // gives 125000 * 8 / 2 = 500000 bits per second.
    if (previous_report_) {
        double seconds = std::chrono::duration<double>(report.at - *previous_report_).count();
        // With no time elapsed the previous rates stay, which also avoids dividing by zero.
        if (seconds > 0) {
            auto rate = [&](std::uint64_t now_count, std::uint64_t before) {
                // A counter that went down gives 0 instead of wrapping round to a huge unsigned
                // difference.
                double delta = now_count > before ? static_cast<double>(now_count - before) : 0.0;
                return saturating_u64(delta * 8.0 / seconds);
            };
            stats_.tx_bps = rate(report.bytes_tx, previous_tx_);
            stats_.rx_bps = rate(report.bytes_rx, previous_rx_);
        }
    }
    previous_report_ = report.at;
    previous_tx_ = report.bytes_tx;
    previous_rx_ = report.bytes_rx;
    stats_.bytes_tx = report.bytes_tx;
    stats_.bytes_rx = report.bytes_rx;
    stats_.ingress_loss = report.ingress_loss;
    stats_.egress_loss = report.egress_loss;
    stats_.rtt = report.rtt;
    if (report.selected_pair) {
        stats_.selected_pair = std::pair{report.selected_pair->local, report.selected_pair->remote};
        // The selected pair's own round trip, when present, replaces the general one set above.
        if (report.selected_pair->rtt)
            stats_.rtt = report.selected_pair->rtt;
    }
    // Statistics go straight to the queue: if it is full this report is lost and the session goes
    // on, whereas offer_event would close it.
    if (bound_ && !close_reason_) {
        if (staging_) {
            // After what was emitted before it.
            deliver_staged_events();
            // Delivery cleared the flag, but the datagram batch is still being served, so staging
            // resumes for its later events.
            staging_ = true;
        }
        (void)events_->try_send(boost::system::error_code{}, event::Stats{stats_});
    }
}

}  // namespace zel::transport
