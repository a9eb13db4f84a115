// The driver's gathering: STUN Binding transactions to the configured
// servers, TURN relays started beside them (driver_relay.cpp), and the
// candidates they learn.

#include <algorithm>

#include <fmt/format.h>

#include "driver_detail.hpp"
#include "zel/base/log.hpp"
#include "zel/transport/driver.hpp"

namespace zel::transport {

using driver_detail::kTarget;

namespace {

// A learned candidate that the endpoint could not route: refused before it
// reaches the endpoint.
std::optional<std::string> refuse_candidate(const rtc::LocalCandidateSpec& spec) {
    // Returns the reason for a refusal, or nullopt when the candidate may go on to the endpoint.
    const auto& ip = spec.address.ip;
    // Unspecified and multicast addresses are refused in both families, broadcast and link-local
    // ones only for IPv4.
    if (ip.is_unspecified() || ip.is_multicast() ||
        (ip.is_v4() && (ip.is_broadcast() || ip.is_link_local())))
        return fmt::format("endereço não utilizável {}", spec.address.to_string());
    // An IPv6 address learned through an IPv4 socket, for instance, stops here.
    if (spec.base.ip.family != ip.family)
        return "base de outra família de IP";
    if (spec.transport != "udp")
        return "só UDP";
    return std::nullopt;
}

}  // namespace

void Driver::start_gathering(const std::vector<ResolvedIceServer>& servers) {
    auto now = now_();
    // check_gathering_complete stays silent until this is set.
    gathering_active_ = true;
    gathering_deadline_ = now + settings_.gathering_timeout;
    std::vector<rtc::SocketAddr> locals;
    for (const auto& [address, socket] : sockets_)
        locals.push_back(address);
    for (const auto& server : servers) {
        for (const auto& local : locals) {
            // A socket reaches servers of its own family only: two IPv4 locals and one IPv6 local
            // with one IPv4 STUN server give two bindings.
            if (local.ip.family != server.address.ip.family)
                continue;
            if (!server.is_stun()) {
                start_relay(local, server, now);
                continue;
            }
            StunBinding binding;
            // Due at once, so the call at the end of this method already sends the first request.
            binding.next_send = now;
            binding.local = local;
            binding.server = server.address;
            if (!rtc::system_random()(binding.transaction_id)) {
                continue;  // no request with an id anyone could guess
            }
            stun_bindings_.push_back(binding);
        }
    }
    turn_and_stun_timeouts(now);
}

void Driver::turn_and_stun_timeouts(rtc::Instant now) {
    // Past the deadline nothing more is sent for STUN. Marking the unanswered bindings done is
    // what lets check_gathering_complete finish.
    if (gathering_deadline_ && now >= *gathering_deadline_) {
        for (auto& binding : stun_bindings_)
            binding.done = true;
        relay_timeouts(now, true);
        return;
    }
    for (auto& binding : stun_bindings_) {
        if (binding.done)
            continue;
        if (binding.attempts >= stun::kMaxBindingSends) {
            binding.done = true;
            continue;
        }
        if (binding.next_send > now)
            continue;
        // Retransmits reuse the binding's transaction id, so an answer to an earlier send still
        // matches.
        auto request = stun::build_stun_binding_request(binding.transaction_id);
        send_datagram(binding.local, binding.server, request, false);
        // Counted before the delay is computed, so the wait after the first send is the delay for
        // attempt 1.
        ++binding.attempts;
        binding.next_send = now + stun::binding_retransmit_delay(binding.attempts);
    }
    relay_timeouts(now, false);
}

void Driver::check_gathering_complete() {
    if (gathering_reported_ || !gathering_active_)
        return;
    // With no bindings and no relay still allocating, gathering counts as complete straight away.
    if (std::any_of(stun_bindings_.begin(), stun_bindings_.end(),
                    [](const auto& b) { return !b.done; }) ||
        relay_allocating())
        return;
    gathering_reported_ = true;
    emit_event(event::GatheringComplete{});
}

// A refused candidate is logged and dropped, and gathering goes on without it. The event goes out
// only once the endpoint has accepted the candidate, and its SDP text comes from what the endpoint
// returned.
void Driver::add_gathered_candidate(const rtc::LocalCandidateSpec& spec) {
    if (auto refusal = refuse_candidate(spec)) {
        log::debug(kTarget, fmt::format("candidato coletado inválido: {}", *refusal));
        return;
    }
    auto added = endpoint_->add_local_candidate(spec);
    if (!added) {
        log::debug(kTarget,
                   fmt::format("candidato coletado inválido: {}", rtc::to_text(added.error())));
        return;
    }
    emit_event(event::LocalCandidate{added->to_sdp()});
}

}  // namespace zel::transport
