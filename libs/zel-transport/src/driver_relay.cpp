// The driver's side of its TURN relays: creating them at gathering, routing
// relayed transmits and server traffic, their timers, and the delete at the
// end.

#include <algorithm>

#include "zel/transport/driver.hpp"

namespace zel::transport {

void Driver::start_relay(const rtc::SocketAddr& local, const ResolvedIceServer& server,
                         rtc::Instant now) {
    // Creating the client also yields the datagrams that open its exchange with the server; they
    // must be sent here or the allocation would not begin.
    auto [relay, first] =
        turn_client_new(local, server.address, server.turn->username, server.turn->credential, now);
    send_relay_transmits(first);
    relays_.push_back(std::move(relay));
}

void Driver::send_relay_transmits(const std::vector<RelayTransmit>& transmits) {
    for (const auto& t : transmits)
        send_datagram(t.source, t.destination, t.data, false);
}

// False means that no relay owns the source address, which pump_outputs then logs. True means a
// relay took the data, even if it produced nothing to send yet.
bool Driver::relay_transmit(const rtc::Transmit& transmit) {
    for (auto& relay : relays_) {
        if (relay.relayed_address() == transmit.source) {
            send_relay_transmits(turn_send_to(relay, transmit.destination, transmit.data, now_()));
            return true;
        }
    }
    return false;
}

bool Driver::relay_datagram(const ReceivedDatagram& datagram, rtc::Instant now) {
    // Both ends must match, because start_relay can create one relay for each local socket towards
    // the same server.
    auto it = std::find_if(relays_.begin(), relays_.end(), [&](const TurnRelay& r) {
        return r.server_address() == datagram.source && r.local_address() == datagram.local;
    });
    if (it == relays_.end())
        return false;
    auto out = turn_incoming(*it, datagram.data, now);
    send_relay_transmits(out.transmits);
    if (out.relayed) {
        rtc::LocalCandidateSpec spec;
        spec.type = rtc::CandidateType::Relayed;
        spec.address = *out.relayed;
        // The base is the socket that talks to the server. A relayed address of another IP family
        // is therefore refused in add_gathered_candidate.
        spec.base = datagram.local;
        add_gathered_candidate(spec);
    }
    // Peer data reaches the endpoint as sent to the relayed address.
    if (auto relayed = it->relayed_address()) {
        for (const auto& data : out.peer_data)
            feed_endpoint(data.peer, *relayed, data.data, now);
    }
    return true;
}

void Driver::relay_timeouts(rtc::Instant now, bool deadline_passed) {
    for (auto& relay : relays_)
        send_relay_transmits(turn_allocation_deadline(relay, now, deadline_passed));
}

bool Driver::relay_allocating() const {
    // Only Pending holds gathering open; a relay in another state, whether it succeeded or not,
    // does not delay completion.
    return std::any_of(relays_.begin(), relays_.end(),
                       [](const TurnRelay& r) { return r.state() == RelayState::Pending; });
}

// Relays without a timer are skipped: with one due in 5 s, one with none and one due in 3 s, the
// result is 3 s. Empty when no relay has a timer.
std::optional<rtc::Instant> Driver::relay_deadline() const {
    std::optional<rtc::Instant> earliest;
    for (const auto& relay : relays_) {
        if (const auto& at = relay.next_timeout(); at && (!earliest || *at < *earliest))
            earliest = *at;
    }
    return earliest;
}

// The sockets must still be in sockets_ when this runs, since send_datagram silently drops what
// has no socket.
void Driver::delete_relays() {
    auto now = now_();
    for (auto& relay : relays_)
        send_relay_transmits(turn_client_delete(relay, now));
}

}  // namespace zel::transport
