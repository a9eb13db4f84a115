#include "zel/transport/driver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zel/transport/socket_address.hpp"
#include "zel/base/debug_text.hpp"
#include "zel/base/log.hpp"
#include "zel/transport/fingerprint.hpp"
#include "zel/transport/stun.hpp"

namespace zel::transport {

namespace asio = boost::asio;

namespace {

__extension__ using Wide = unsigned __int128;

constexpr std::string_view kTarget = "zel_transport::driver";

TransportError engine(const rtc::Error& error) { return TransportError::engine(rtc::to_text(error)); }

bool is_benign_sctp_shutdown(const rtc::Error& error) {
    return error.kind == rtc::ErrorKind::Sctp &&
           error.detail.find("shutdown called in non-Established state") != std::string::npos;
}

bool is_peer_certificate_mismatch(const rtc::Error& error) {
    return error.kind == rtc::ErrorKind::Dtls && error.detail == rtc::kPeerCertificateMismatch;
}

bool is_h264(const rtc::Codec& codec) {
    constexpr std::string_view name = "h264";
    return codec.name.size() == name.size() &&
           std::equal(codec.name.begin(), codec.name.end(), name.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::uint64_t saturating_u64(double value) {
    if (!(value > 0))
        return 0;
    if (value >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// A learned candidate that the endpoint could not route: refused before it
// reaches the endpoint.
std::optional<std::string> refuse_candidate(const rtc::LocalCandidateSpec& spec) {
    const auto& ip = spec.address.ip;
    if (ip.is_unspecified() || ip.is_multicast() || (ip.is_v4() && (ip.is_broadcast() || ip.is_link_local())))
        return fmt::format("endereço não utilizável {}", spec.address.to_string());
    if (spec.base.ip.family != ip.family)
        return "base de outra família de IP";
    if (spec.transport != "udp")
        return "só UDP";
    return std::nullopt;
}

// What a held event keeps in memory.
std::size_t held_size(const DriverEvent& event) {
    if (auto* data = std::get_if<event::ChannelData>(&event))
        return data->data.size();
    if (auto* media = std::get_if<event::MediaData>(&event))
        return media->data ? media->data->size() : 0;
    return 0;
}

}  // namespace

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

// ---- events and closing ----

void Driver::emit_event(DriverEvent event) {
    if (close_reason_)
        return;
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
        offer_event(std::move(event));
    }
}

void Driver::offer_event(DriverEvent event) {
    if (events_->try_send(boost::system::error_code{}, std::move(event)))
        return;
    if (!events_->is_open())
        return;  // the session no longer listens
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
    const std::size_t bytes = held_size(event);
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
    held_bytes_ = 0;
}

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
    const bool mismatch = is_peer_certificate_mismatch(error);
    if (mismatch || is_benign_sctp_shutdown(error)) {
        if (!close_reason_)
            close_reason_ = mismatch ? CloseReason::mismatch() : CloseReason::remote();
        drop_held_events();
        alive_ = false;
        return;
    }
    fail_driver(engine(error));
}

CloseReason Driver::final_reason() const {
    return close_reason_ ? *close_reason_ : CloseReason::failed("motor WebRTC encerrado");
}

// Each command dropped unanswered: its caller sees Closed. Taking one also
// lets a sender waiting for room in.
void Driver::drop_queued_commands(CommandChannel& commands) {
    while (commands.try_receive([](boost::system::error_code, DriverCommand) {}))
        ;
}

void Driver::commands_closed() {
    commands_closed_ = true;
    close_driver(CloseReason::local());
}

// ---- fingerprint binding ----

void Driver::check_fingerprint_binding() {
    if (!expected_fingerprint_ || !remote_fingerprint_)
        return;
    if (*expected_fingerprint_ != *remote_fingerprint_) {
        close_driver(CloseReason::mismatch());
        return;
    }
    if (!dtls_connected_ || bound_)
        return;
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
    bound_ = true;
    emit_event(event::Bound{settings_.local_fingerprint});
    held_bytes_ = 0;
    while (!held_events_.empty() && !close_reason_) {
        auto next = std::move(held_events_.front());
        held_events_.pop_front();
        emit_event(std::move(next));
    }
}

// ---- commands ----

void Driver::handle_command(DriverCommand command) {
    if (auto* gather = std::get_if<command::StartGathering>(&command)) {
        start_gathering(gather->servers);
        return;
    }
    if (close_reason_) {
        if (auto* stats = std::get_if<command::Stats>(&command))
            stats->reply.send(stats_);
        else if (auto* close = std::get_if<command::Close>(&command)) {
            disconnect_endpoint();  // whatever recorded the reason, the driver now ends
            close->reply.send(Closed{});
        }
        return;  // every other reply slot is dropped: the handle sees Closed
    }
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, command::CreateOffer>)
                c.reply.send(create_offer());
            else if constexpr (std::is_same_v<C, command::AcceptOffer>)
                c.reply.send(accept_offer(c.sdp));
            else if constexpr (std::is_same_v<C, command::ApplyAnswer>)
                c.reply.send(apply_answer(c.sdp));
            else if constexpr (std::is_same_v<C, command::AddRemoteCandidate>)
                c.reply.send(add_remote_candidate(c.candidate));
            else if constexpr (std::is_same_v<C, command::BindFingerprint>)
                c.reply.send(bind_fingerprint(c.fingerprint));
            else if constexpr (std::is_same_v<C, command::RemoteFingerprint>)
                c.reply.send(remote_fingerprint_);
            else if constexpr (std::is_same_v<C, command::SendOnChannel>)
                c.reply.send(send_on_channel(c.kind, c.bytes));
            else if constexpr (std::is_same_v<C, command::SendVideo>)
                c.reply.send(send_video_frame(c.pts_90khz, c.data));
            else if constexpr (std::is_same_v<C, command::RequestKeyframe>)
                c.reply.send(request_keyframe());
            else if constexpr (std::is_same_v<C, command::Stats>)
                c.reply.send(stats_);
            else if constexpr (std::is_same_v<C, command::Close>) {
                close_driver(CloseReason::local());
                c.reply.send(Closed{});
            }
        },
        command);
}

std::expected<std::string, TransportError> Driver::create_offer() {
    if (offer_state_ != OfferState::None)
        return std::unexpected(TransportError::invalid_state("oferta já criada ou aceita"));
    if (settings_.video) {
        auto mid = endpoint_->add_media(rtc::MediaKind::Video, *settings_.video);
        video_mid_ = mid;
        video_direction_ = *settings_.video;
    }
    for (auto label : {kControlLabel, kBulkLabel}) {
        rtc::ChannelConfig config;
        config.label = std::string(label);
        if (auto added = endpoint_->add_channel(config); !added)
            return std::unexpected(engine(added.error()));
    }
    auto offer = endpoint_->create_offer();
    if (!offer)
        return std::unexpected(engine(offer.error()));
    if (!*offer)
        return std::unexpected(TransportError::invalid_state("oferta sem mudanças"));
    pending_offer_ = std::move(**offer);
    offer_state_ = OfferState::Offered;
    return pending_offer_->text;
}

std::expected<void, TransportError> Driver::remote_sdp_applied(const Fingerprint& fingerprint) {
    offer_state_ = OfferState::Negotiated;
    remote_fingerprint_ = fingerprint;
    check_fingerprint_binding();
    if (close_reason_ && close_reason_->kind == CloseReason::Kind::FingerprintMismatch)
        return std::unexpected(TransportError::fingerprint_mismatch());
    return {};
}

std::expected<std::string, TransportError> Driver::accept_offer(const std::string& sdp) {
    if (offer_state_ != OfferState::None)
        return std::unexpected(TransportError::invalid_state("oferta já criada ou aceita"));
    auto offer = rtc::parse_offer(sdp);
    if (!offer)
        return std::unexpected(TransportError::sdp(rtc::to_text(offer.error())));
    auto fingerprint = check_remote_fingerprints(sdp);
    if (!fingerprint) {
        close_driver(CloseReason::violation(to_text(fingerprint.error())));
        return std::unexpected(fingerprint.error());
    }
    auto answer = endpoint_->accept_offer(*offer);
    if (!answer)
        return std::unexpected(engine(answer.error()));
    if (auto applied = remote_sdp_applied(*fingerprint); !applied)
        return std::unexpected(applied.error());
    return std::move(*answer);
}

std::expected<void, TransportError> Driver::apply_answer(const std::string& sdp) {
    if (!pending_offer_)
        return std::unexpected(TransportError::invalid_state("não há oferta pendente"));
    auto pending = std::move(*pending_offer_);
    pending_offer_.reset();
    auto answer = rtc::parse_answer(sdp);
    if (!answer)
        return std::unexpected(TransportError::sdp(rtc::to_text(answer.error())));
    auto fingerprint = check_remote_fingerprints(sdp);
    if (!fingerprint) {
        close_driver(CloseReason::violation(to_text(fingerprint.error())));
        return std::unexpected(fingerprint.error());
    }
    if (auto accepted = endpoint_->accept_answer(pending, *answer); !accepted)
        return std::unexpected(engine(accepted.error()));
    return remote_sdp_applied(*fingerprint);
}

std::expected<void, TransportError> Driver::add_remote_candidate(std::string_view text) {
    text = trim(text);
    if (text.starts_with("a="))
        text.remove_prefix(2);
    if (text.empty())
        return {};
    if (remote_candidates_ >= settings_.limits.max_remote_candidates)
        return std::unexpected(TransportError::candidate("candidatos remotos demais"));
    auto candidate = rtc::parse_candidate(text);
    if (!candidate)
        return std::unexpected(TransportError::candidate(candidate.error().text));
    if (!candidate->is_udp())
        return std::unexpected(TransportError::candidate("só candidatos UDP são aceitos"));
    ++remote_candidates_;
    if (auto added = endpoint_->add_remote_candidate(*candidate); !added)
        return std::unexpected(engine(added.error()));
    return {};
}

std::expected<void, TransportError> Driver::bind_fingerprint(const Fingerprint& fingerprint) {
    if (expected_fingerprint_ && *expected_fingerprint_ != fingerprint)
        return std::unexpected(TransportError::invalid_state("fingerprint já vinculado"));
    expected_fingerprint_ = fingerprint;
    check_fingerprint_binding();
    if (close_reason_ && close_reason_->kind == CloseReason::Kind::FingerprintMismatch)
        return std::unexpected(TransportError::fingerprint_mismatch());
    return {};
}

std::expected<void, TransportError> Driver::send_on_channel(ChannelKind kind, std::span<const std::uint8_t> bytes) {
    if (!bound_)
        return std::unexpected(TransportError::fingerprint_not_bound());
    auto it = std::find_if(channels_.begin(), channels_.end(), [&](const auto& e) { return e.second == kind; });
    if (it == channels_.end())
        return std::unexpected(TransportError::invalid_state("canal ainda não aberto"));
    if (!endpoint_->channel(it->first))
        return std::unexpected(TransportError::invalid_state("canal fechado"));
    auto written = endpoint_->write_channel(it->first, true, bytes);
    if (!written)
        return std::unexpected(engine(written.error()));
    if (!*written)
        return std::unexpected(TransportError::busy());
    ++stats_.channel_messages_sent;
    return {};
}

std::expected<void, TransportError> Driver::send_video_frame(std::uint64_t pts, std::span<const std::uint8_t> data) {
    if (!bound_)
        return std::unexpected(TransportError::fingerprint_not_bound());
    if (!video_mid_)
        return std::unexpected(TransportError::invalid_state("sessão sem vídeo"));
    if (video_direction_ != rtc::Direction::SendOnly && video_direction_ != rtc::Direction::SendRecv)
        return std::unexpected(TransportError::invalid_state("vídeo negociado só para recebimento"));
    auto media = endpoint_->media(*video_mid_);
    if (!media)
        return std::unexpected(TransportError::invalid_state("vídeo indisponível"));
    auto codec = std::find_if(media->codecs.begin(), media->codecs.end(), is_h264);
    if (codec == media->codecs.end())
        return std::unexpected(TransportError::invalid_state("H.264 não negociado"));
    if (auto written = endpoint_->write_media(*video_mid_, codec->payload_type, now_(), pts, 90000, data); !written)
        return std::unexpected(engine(written.error()));
    ++stats_.video_units_sent;
    return {};
}

std::expected<void, TransportError> Driver::request_keyframe() {
    if (!video_mid_ || !endpoint_->media(*video_mid_))
        return std::unexpected(TransportError::invalid_state("sem vídeo de entrada"));
    if (auto requested = endpoint_->request_keyframe(*video_mid_); !requested)
        return std::unexpected(engine(requested.error()));
    return {};
}

// ---- gathering ----

void Driver::start_gathering(const std::vector<ResolvedIceServer>& servers) {
    auto now = now_();
    gathering_active_ = true;
    gathering_deadline_ = now + settings_.gathering_timeout;
    std::vector<rtc::SocketAddr> locals;
    for (const auto& [address, socket] : sockets_)
        locals.push_back(address);
    for (const auto& server : servers) {
        for (const auto& local : locals) {
            if (local.ip.family != server.address.ip.family)
                continue;
            if (!server.is_stun()) {
                start_relay(local, server, now);
                continue;
            }
            StunBinding binding;
            binding.next_send = now;
            binding.local = local;
            binding.server = server.address;
            rtc::system_random()(binding.transaction_id);
            stun_bindings_.push_back(binding);
        }
    }
    turn_and_stun_timeouts(now);
}

void Driver::turn_and_stun_timeouts(rtc::Instant now) {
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
        auto request = stun::build_stun_binding_request(binding.transaction_id);
        send_datagram(binding.local, binding.server, request, false);
        ++binding.attempts;
        binding.next_send = now + stun::binding_retransmit_delay(binding.attempts);
    }
    relay_timeouts(now, false);
}

void Driver::check_gathering_complete() {
    if (gathering_reported_ || !gathering_active_)
        return;
    if (std::any_of(stun_bindings_.begin(), stun_bindings_.end(), [](const auto& b) { return !b.done; }) ||
        relay_allocating())
        return;
    gathering_reported_ = true;
    emit_event(event::GatheringComplete{});
}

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

// ---- datagrams ----

void Driver::send_datagram(const rtc::SocketAddr& local, const rtc::SocketAddr& destination,
                           std::span<const std::uint8_t> bytes, bool log_failure) {
    auto it = sockets_.find(local);
    if (it == sockets_.end())
        return;
    boost::system::error_code ec;
    it->second->send_to(asio::buffer(bytes.data(), bytes.size()), to_asio(destination), 0, ec);
    if (ec && log_failure)
        log::debug(kTarget, fmt::format("send_to {}: {}", destination.to_string(), ec.message()));
}

void Driver::queue_transmit(rtc::Transmit transmit) {
    auto it = sockets_.find(transmit.source);
    if (it == sockets_.end())
        return;
    if (outgoing_.add(*it->second, transmit.destination, std::move(transmit.data)))
        send_queued_transmits();
}

void Driver::send_queued_transmits() {
    if (outgoing_.empty())
        return;
    outgoing_.send([](const rtc::SocketAddr& destination, const boost::system::error_code& error) {
        log::debug(kTarget, fmt::format("send_to {}: {}", destination.to_string(), error.message()));
    });
}

void Driver::add_gathered_candidate(const rtc::LocalCandidateSpec& spec) {
    if (auto refusal = refuse_candidate(spec)) {
        log::debug(kTarget, fmt::format("candidato coletado inválido: {}", *refusal));
        return;
    }
    auto added = endpoint_->add_local_candidate(spec);
    if (!added) {
        log::debug(kTarget, fmt::format("candidato coletado inválido: {}", rtc::to_text(added.error())));
        return;
    }
    emit_event(event::LocalCandidate{added->to_sdp()});
}

void Driver::handle_datagram(const ReceivedDatagram& datagram) {
    auto now = now_();
    if (auto answer = stun::parse_stun_binding_response(datagram.data)) {
        auto match = std::find_if(stun_bindings_.begin(), stun_bindings_.end(), [&](const StunBinding& b) {
            return !b.done && b.transaction_id == answer->transaction_id && b.server == datagram.source &&
                   b.local == datagram.local;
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
        if (alive_)
            return;
        if (is_peer_certificate_mismatch(fed.error()))
            endpoint_failed(fed.error());
        else
            fail_driver(engine(fed.error()));
    }
}

// ---- output pump ----

std::optional<rtc::Instant> Driver::pump_outputs() {
    while (true) {
        auto output = endpoint_->poll_output();
        if (!output) {
            send_queued_transmits();
            endpoint_failed(output.error());
            return std::nullopt;
        }
        if (auto* timeout = std::get_if<rtc::Timeout>(&*output)) {
            // Within a batch of datagrams the answers wait for its end, so a
            // batch costs one send, not one for each datagram that needed one.
            if (!staging_)
                send_queued_transmits();
            return timeout->at;
        }
        if (auto* transmit = std::get_if<rtc::Transmit>(&*output)) {
            if (sockets_.contains(transmit->source))
                queue_transmit(std::move(*transmit));
            else if (!relay_transmit(*transmit))
                log::debug(kTarget, fmt::format("sem socket para a origem {}", transmit->source.to_string()));
            continue;
        }
        handle_endpoint_event(std::get<rtc::Event>(*output), now_());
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
                if (e.state == IceState::Connected || e.state == IceState::Completed)
                    ice_disconnected_since_.reset();
                else if (e.state == IceState::Disconnected && !ice_disconnected_since_)
                    ice_disconnected_since_ = now;
                emit_event(event::IceStateChanged{e.state});
            } else if constexpr (std::is_same_v<E, rtc::event::MediaAdded>) {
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
    if (!video_mid_ || media.mid != *video_mid_ || !media.data)
        return;
    if (media.data->size() > settings_.limits.max_access_unit) {
        close_driver(CloseReason::violation(
            fmt::format("unidade de acesso de {} bytes acima do limite", media.data->size())));
        return;
    }
    ++stats_.media_units_received;
    std::uint64_t time = media.time;
    if (media.clock_rate != 90000 && media.clock_rate != 0)
        time = static_cast<std::uint64_t>(static_cast<Wide>(media.time) * 90000u / media.clock_rate);
    queue_or_dispatch_event(event::MediaData{std::move(media.data), time, media.keyframe.value_or(false)});
}

void Driver::on_channel_open(const rtc::event::ChannelOpen& open) {
    auto kind = channel_kind_from_label(open.label);
    auto config = endpoint_->channel(open.id);
    bool allowed = kind && config && config->ordered && !config->max_retransmits &&
                   !config->max_packet_lifetime &&
                   std::none_of(channels_.begin(), channels_.end(), [&](const auto& e) { return e.second == *kind; });
    if (!allowed) {
        close_driver(CloseReason::violation(fmt::format("DataChannel não permitido: {}", open.label)));
        return;
    }
    channels_[open.id] = *kind;
    queue_or_dispatch_event(event::ChannelOpen{*kind});
}

void Driver::on_channel_data(rtc::event::ChannelData& data) {
    auto it = channels_.find(data.id);
    if (it == channels_.end())
        return;
    auto limit = message_limit(it->second, settings_.limits);
    const std::size_t size = std::max(data.data.size(), data.oversized);
    if (size > limit) {
        close_driver(CloseReason::violation(fmt::format("mensagem de {} bytes acima do limite de {} em {}",
                                                        size, limit, label(it->second))));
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
    channels_.erase(it);
    queue_or_dispatch_event(event::ChannelClosed{kind});
}

void Driver::on_peer_stats(const rtc::event::PeerStats& report) {
    if (previous_report_) {
        double seconds = std::chrono::duration<double>(report.at - *previous_report_).count();
        if (seconds > 0) {
            auto rate = [&](std::uint64_t now_count, std::uint64_t before) {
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
        if (report.selected_pair->rtt)
            stats_.rtt = report.selected_pair->rtt;
    }
    if (bound_ && !close_reason_) {
        if (staging_) {
            // After what was emitted before it.
            deliver_staged_events();
            staging_ = true;
        }
        (void)events_->try_send(boost::system::error_code{}, event::Stats{stats_});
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
    std::uint32_t seed = 0;
    rtc::system_random()(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof(seed)));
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
    datagrams->close();
    // Closing the queue neither frees what it holds nor wakes a sender waiting
    // for room: both would wait for their answer forever.
    drop_queued_commands(*commands);
    commands->close();
}

}  // namespace zel::transport
