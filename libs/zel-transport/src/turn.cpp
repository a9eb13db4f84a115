#include "zel/transport/turn.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zel/base/log.hpp"

namespace zel::transport {

namespace {

constexpr std::string_view kTarget = "zel_transport::turn";

std::vector<RelayTransmit> transmits_of(RelayOutput&& out) {
    return std::move(out.transmits);
}

}  // namespace

TurnRelay::TurnRelay(rtc::turn::Config config, rtc::Instant now)
    : client_(std::move(config), rtc::Duration::zero()),
      created_(now),
      local_(client_.local_address()),
      server_(client_.server_address()) {}

rtc::Duration TurnRelay::clock(rtc::Instant now) const {
    return now < created_ ? rtc::Duration::zero()
                          : std::chrono::duration_cast<rtc::Duration>(now - created_);
}

std::pair<TurnRelay, std::vector<RelayTransmit>> turn_client_new(
    rtc::SocketAddr local, rtc::SocketAddr server, std::string_view username,
    const proto::SecretText& credential, rtc::Instant now, rtc::RandomSource random) {
    rtc::turn::Config config{local, server, rtc::turn::Credentials(username, credential.expose()),
                             random ? std::move(random) : rtc::system_random()};
    TurnRelay relay(std::move(config), now);
    RelayOutput out;
    turn_allocation_event(relay, now, out);
    return {std::move(relay), transmits_of(std::move(out))};
}

void turn_allocation_event(TurnRelay& relay, rtc::Instant now, RelayOutput& out) {
    auto polled = relay.client_.poll(relay.clock(now));
    if (auto* wake = std::get_if<rtc::turn::WakeAt>(&polled)) {
        auto at = relay.created_ + std::chrono::duration_cast<rtc::Instant::duration>(wake->at);
        relay.next_timeout_ = std::max(at, now + kRelayTimerFloor);
    } else {
        if (relay.state_ == RelayState::Pending)
            log::warn(kTarget,
                      fmt::format("TURN {}: alocação recusada", relay.server_.to_string()));
        relay.state_ = RelayState::Closed;
        relay.next_timeout_.reset();
    }
    while (auto transmit = relay.client_.poll_transmit())
        out.transmits.push_back(std::move(*transmit));
    while (auto event = relay.client_.poll_event()) {
        if (auto* created = std::get_if<rtc::turn::AllocationCreated>(&*event)) {
            if (created->transport == rtc::turn::Transport::Udp && !relay.relayed_) {
                relay.relayed_ = created->relayed;
                relay.state_ = RelayState::Allocated;
                out.relayed = created->relayed;
            }
        } else if (std::holds_alternative<rtc::turn::AllocationFailed>(*event)) {
            if (relay.state_ == RelayState::Pending && !relay.relayed_) {
                log::warn(kTarget,
                          fmt::format("TURN {}: falha na alocação", relay.server_.to_string()));
                relay.state_ = RelayState::Closed;
            }
        } else if (auto* permitted = std::get_if<rtc::turn::PermissionCreated>(&*event)) {
            std::deque<TurnRelay::PendingSend> ready;
            auto split =
                std::stable_partition(relay.pending_.begin(), relay.pending_.end(),
                                      [&](const auto& p) { return p.peer.ip != permitted->peer; });
            std::move(split, relay.pending_.end(), std::back_inserter(ready));
            relay.pending_.erase(split, relay.pending_.end());
            for (const auto& send : ready)
                turn_protocol_send(relay, send.peer, send.bytes, now, out);
        } else if (auto* refused = std::get_if<rtc::turn::PermissionFailed>(&*event)) {
            std::erase_if(relay.pending_,
                          [&](const auto& p) { return p.peer.ip == refused->peer; });
        }
    }
}

RelayOutput turn_incoming(TurnRelay& relay, std::span<const std::uint8_t> bytes, rtc::Instant now) {
    RelayOutput out;
    if (relay.state_ == RelayState::Closed)
        return out;
    auto received = relay.client_.receive(bytes, relay.server_, relay.local_, relay.clock(now));
    if (std::holds_alternative<rtc::turn::Ignored>(received)) {
        log::debug(kTarget, fmt::format("TURN {}: datagrama ignorado", relay.server_.to_string()));
    } else if (auto* data = std::get_if<rtc::turn::PeerData>(&received)) {
        out.peer_data.push_back(std::move(*data));
    } else if (auto* icmp = std::get_if<rtc::turn::IcmpReport>(&received)) {
        log::debug(kTarget, fmt::format("TURN: ICMP de {}", icmp->peer.to_string()));
    }
    turn_allocation_event(relay, now, out);
    return out;
}

std::vector<RelayTransmit> turn_allocation_deadline(TurnRelay& relay, rtc::Instant now,
                                                    bool deadline_passed) {
    if (deadline_passed && relay.state_ == RelayState::Pending) {
        log::warn(kTarget, fmt::format("TURN {}: alocação não concluída no prazo",
                                       relay.server_.to_string()));
        relay.state_ = RelayState::Closed;
        // Given up: the client is driven no further, so no Allocate goes out
        // after this and no late allocation is left on the server.
        relay.next_timeout_.reset();
        return {};
    }
    if (!relay.next_timeout_ || now < *relay.next_timeout_)
        return {};
    RelayOutput out;
    turn_allocation_event(relay, now, out);
    return transmits_of(std::move(out));
}

std::vector<RelayTransmit> turn_send_to(TurnRelay& relay, const rtc::SocketAddr& peer,
                                        std::span<const std::uint8_t> bytes, rtc::Instant now) {
    if (relay.state_ != RelayState::Allocated)
        return {};
    RelayOutput out;
    if (relay.client_.has_permission(peer.ip)) {
        turn_protocol_send(relay, peer, bytes, now, out);
        return transmits_of(std::move(out));
    }
    bool waiting = std::any_of(relay.pending_.begin(), relay.pending_.end(),
                               [&](const auto& p) { return p.peer.ip == peer.ip; });
    if (!waiting) {
        if (auto asked = relay.client_.create_permission(peer.ip, relay.clock(now)); !asked)
            log::debug(kTarget, fmt::format("TURN permissão para {}: {}", peer.ip.to_string(),
                                            rtc::turn::to_text(asked.error())));
    }
    if (relay.pending_.size() >= kMaxPendingSends)
        relay.pending_.pop_front();
    relay.pending_.push_back({peer, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    turn_allocation_event(relay, now, out);
    return transmits_of(std::move(out));
}

void turn_protocol_send(TurnRelay& relay, const rtc::SocketAddr& peer,
                        std::span<const std::uint8_t> bytes, rtc::Instant now, RelayOutput& out) {
    auto sent = relay.client_.send_to(peer, bytes, relay.clock(now));
    if (!sent) {
        log::debug(kTarget, fmt::format("TURN send_to {}: {}", peer.to_string(),
                                        rtc::turn::to_text(sent.error())));
        return;
    }
    if (*sent)
        out.transmits.push_back(std::move(**sent));
}

std::vector<RelayTransmit> turn_client_delete(TurnRelay& relay, rtc::Instant now) {
    RelayOutput out;
    if (relay.state_ == RelayState::Allocated) {
        relay.client_.delete_allocation(relay.clock(now));
        turn_allocation_event(relay, now, out);
    }
    relay.state_ = RelayState::Closed;
    return transmits_of(std::move(out));
}

}  // namespace zel::transport
