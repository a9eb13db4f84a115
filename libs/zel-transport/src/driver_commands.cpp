// The driver's commands: negotiation, the fingerprint to bind, and what the
// session sends; each answers on its own reply slot.

#include <algorithm>
#include <cctype>

#include "driver_detail.hpp"
#include "zel/transport/driver.hpp"
#include "zel/transport/fingerprint.hpp"

namespace zel::transport {

using driver_detail::engine;

namespace {

bool is_h264(const rtc::Codec& codec) {
    // Kept in lower case because only the codec's own name is folded before the comparison; "H264"
    // and "h264" both match.
    constexpr std::string_view name = "h264";
    return codec.name.size() == name.size() &&
           std::equal(codec.name.begin(), codec.name.end(), name.begin(), [](char a, char b) {
               // The cast matters: std::tolower is undefined for a negative char other than EOF.
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

std::string_view trim(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    // The emptiness test comes first because front() on an empty view is undefined; text made only
    // of blanks ends up empty.
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// Each command dropped unanswered: its caller sees Closed. Taking one also
// lets a sender waiting for room in.
void Driver::drop_queued_commands(CommandChannel& commands) {
    while (commands.try_receive([](boost::system::error_code, DriverCommand) {}))
        ;
}

void Driver::commands_closed() {
    // The flag makes the loop wait on its idle queue from now on; without it the closed queue
    // would complete every wait at once.
    commands_closed_ = true;
    close_driver(CloseReason::local());
}

void Driver::handle_command(DriverCommand command) {
    // Handled before the close check, so gathering is passed on whatever the state, and no reply
    // is sent from here.
    if (auto* gather = std::get_if<command::StartGathering>(&command)) {
        start_gathering(gather->servers);
        return;
    }
    // After a close reason is recorded only Stats and Close still get an answer; the handlers
    // below can therefore assume that no close had begun when they were called.
    if (close_reason_) {
        if (auto* stats = std::get_if<command::Stats>(&command))
            stats->reply.send(stats_);
        else if (auto* close = std::get_if<command::Close>(&command)) {
            disconnect_endpoint();  // whatever recorded the reason, the driver now ends
            close->reply.send(Closed{});
        }
        return;  // every other reply slot is dropped: the handle sees Closed
    }
    // Each handler runs to its end before its result is sent, so a caller that has its reply can
    // rely on the state change being made. StartGathering matches no branch because it has already
    // returned above.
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
                // The reason is recorded before the reply goes out. close_driver keeps the first
                // reason, so a repeated Close cannot replace it.
                close_driver(CloseReason::local());
                c.reply.send(Closed{});
            }
        },
        command);
}

std::expected<std::string, TransportError> Driver::create_offer() {
    // A driver negotiates once, in one role: after an offer is made or a remote one applied,
    // neither create_offer nor accept_offer passes this test.
    if (offer_state_ != OfferState::None)
        return std::unexpected(TransportError::invalid_state("oferta já criada ou aceita"));
    if (settings_.video) {
        auto mid = endpoint_->add_media(rtc::MediaKind::Video, *settings_.video);
        // Remembered here so that on_media, send_video_frame and request_keyframe know the stream;
        // MediaAdded fills it in only when it is still unset.
        video_mid_ = mid;
        video_direction_ = *settings_.video;
    }
    // Both channels are added before the offer is built, so it can cover them. When they open,
    // on_channel_open maps the labels back to kinds and refuses any other label.
    for (auto label : {kControlLabel, kBulkLabel}) {
        rtc::ChannelConfig config;
        config.label = std::string(label);
        if (auto added = endpoint_->add_channel(config); !added)
            return std::unexpected(engine(added.error()));
    }
    auto offer = endpoint_->create_offer();
    if (!offer)
        return std::unexpected(engine(offer.error()));
    // The result has two layers: the outer one carries an engine error, the inner one is empty
    // when there is nothing to negotiate.
    if (!*offer)
        return std::unexpected(TransportError::invalid_state("oferta sem mudanças"));
    // Kept until apply_answer, which needs this same offer to match the answer against.
    pending_offer_ = std::move(**offer);
    offer_state_ = OfferState::Offered;
    return pending_offer_->text;
}

// Last step of both accept_offer and apply_answer. check_fingerprint_binding returns nothing and
// reports a mismatch through close_reason_, so that field is read afterwards to give the caller an
// error. If no fingerprint has been bound yet, the comparison waits for bind_fingerprint.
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
    // The fingerprints are checked before the endpoint accepts the offer, so an offer that fails
    // here leaves the endpoint's negotiation untouched. Unlike a parse error, which only returns,
    // this failure also closes the session.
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
    // An offer is pending only between a successful create_offer and the next apply_answer, so an
    // answer on the accepting side is refused here.
    if (!pending_offer_)
        return std::unexpected(TransportError::invalid_state("não há oferta pendente"));
    // Taken out before the answer is parsed: each offer gets one attempt, and after a failed one a
    // second call finds nothing pending.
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
    // The endpoint sees the answer only after its fingerprints passed; remote_sdp_applied then
    // records the one that the certificate must match.
    if (auto accepted = endpoint_->accept_answer(pending, *answer); !accepted)
        return std::unexpected(engine(accepted.error()));
    return remote_sdp_applied(*fingerprint);
}

std::expected<void, TransportError> Driver::add_remote_candidate(std::string_view text) {
    // Accepts a bare candidate or a whole SDP attribute line: " a=candidate:1 ...\r\n" is trimmed
    // first, then loses its "a=". The order matters, since leading blanks would hide the prefix.
    text = trim(text);
    if (text.starts_with("a="))
        text.remove_prefix(2);
    // Empty text counts as success and uses up no part of the limit.
    if (text.empty())
        return {};
    // Tested before parsing, so text beyond the limit costs no parse. With a limit of 2, the third
    // accepted candidate is refused.
    if (remote_candidates_ >= settings_.limits.max_remote_candidates)
        return std::unexpected(TransportError::candidate("candidatos remotos demais"));
    auto candidate = rtc::parse_candidate(text);
    if (!candidate)
        return std::unexpected(TransportError::candidate(candidate.error().text));
    if (!candidate->is_udp())
        return std::unexpected(TransportError::candidate("só candidatos UDP são aceitos"));
    // Counted before the endpoint gives its verdict, so a candidate it refuses still uses a place,
    // while unparsable and non-UDP ones do not.
    ++remote_candidates_;
    if (auto added = endpoint_->add_remote_candidate(*candidate); !added)
        return std::unexpected(engine(added.error()));
    return {};
}

std::expected<void, TransportError> Driver::bind_fingerprint(const Fingerprint& fingerprint) {
    // Binding the same fingerprint again is harmless, but a different one is refused: the expected
    // identity cannot change once set.
    if (expected_fingerprint_ && *expected_fingerprint_ != fingerprint)
        return std::unexpected(TransportError::invalid_state("fingerprint já vinculado"));
    expected_fingerprint_ = fingerprint;
    // The remote description may already be applied or even the handshake done, so this call can
    // itself complete the binding or close the session.
    check_fingerprint_binding();
    if (close_reason_ && close_reason_->kind == CloseReason::Kind::FingerprintMismatch)
        return std::unexpected(TransportError::fingerprint_mismatch());
    return {};
}

std::expected<void, TransportError> Driver::send_on_channel(ChannelKind kind,
                                                            std::span<const std::uint8_t> bytes) {
    // Nothing is sent to a peer whose certificate has not yet been matched with the expected
    // fingerprint.
    if (!bound_)
        return std::unexpected(TransportError::fingerprint_not_bound());
    // The map is keyed by channel id, so the kind is searched by value. on_channel_open admits one
    // channel per kind, so the first match is the only one.
    auto it = std::find_if(channels_.begin(), channels_.end(),
                           [&](const auto& e) { return e.second == kind; });
    if (it == channels_.end())
        return std::unexpected(TransportError::invalid_state("canal ainda não aberto"));
    // The endpoint can lose the channel before its ChannelClose event removes the entry from
    // channels_.
    if (!endpoint_->channel(it->first))
        return std::unexpected(TransportError::invalid_state("canal fechado"));
    auto written = endpoint_->write_channel(it->first, true, bytes);
    if (!written)
        return std::unexpected(engine(written.error()));
    // A write can succeed as a call and still not take the message; that becomes busy, with
    // nothing counted as sent.
    if (!*written)
        return std::unexpected(TransportError::busy());
    ++stats_.channel_messages_sent;
    return {};
}

std::expected<void, TransportError> Driver::send_video_frame(std::uint64_t pts,
                                                             std::span<const std::uint8_t> data) {
    if (!bound_)
        return std::unexpected(TransportError::fingerprint_not_bound());
    if (!video_mid_)
        return std::unexpected(TransportError::invalid_state("sessão sem vídeo"));
    // A receive-only or inactive video stream has a mid as well, so having one does not prove that
    // sending was agreed.
    if (video_direction_ != rtc::Direction::SendOnly &&
        video_direction_ != rtc::Direction::SendRecv)
        return std::unexpected(
            TransportError::invalid_state("vídeo negociado só para recebimento"));
    auto media = endpoint_->media(*video_mid_);
    if (!media)
        return std::unexpected(TransportError::invalid_state("vídeo indisponível"));
    // The payload type is taken from the negotiated codec list rather than fixed, since SDP
    // assigns dynamic numbers per session.
    auto codec = std::find_if(media->codecs.begin(), media->codecs.end(), is_h264);
    if (codec == media->codecs.end())
        return std::unexpected(TransportError::invalid_state("H.264 não negociado"));
    // The time is in ticks of a 90000 Hz clock: a frame half a second after pts 0 has pts 45000.
    if (auto written =
            endpoint_->write_media(*video_mid_, codec->payload_type, now_(), pts, 90000, data);
        !written)
        return std::unexpected(engine(written.error()));
    ++stats_.video_units_sent;
    return {};
}

std::expected<void, TransportError> Driver::request_keyframe() {
    // The mid alone is not enough: the endpoint must still know the medium.
    if (!video_mid_ || !endpoint_->media(*video_mid_))
        return std::unexpected(TransportError::invalid_state("sem vídeo de entrada"));
    if (auto requested = endpoint_->request_keyframe(*video_mid_); !requested)
        return std::unexpected(engine(requested.error()));
    return {};
}

}  // namespace zel::transport
