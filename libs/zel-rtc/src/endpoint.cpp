#include "zel/rtc/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "crypto.hpp"
#include "endpoint_data.hpp"
#include "endpoint_media.hpp"
#include "sdp_writer.hpp"
#include "zel/base/byte_order.hpp"

namespace zel::rtc {
namespace {

constexpr std::string_view kIceChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kMaxQueuedEvents = 4096;

std::unexpected<Error> sdp_error(std::string text) {
    return std::unexpected(Error{ErrorKind::Sdp, std::move(text)});
}

std::optional<std::string> random_token(const RandomSource& random, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    if (!random(bytes)) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(length);
    for (auto b : bytes) {
        out.push_back(kIceChars[b & 63]);
    }
    return out;
}

std::optional<std::uint64_t> random_u64(const RandomSource& random) {
    std::uint8_t b[8];
    if (!random(b)) {
        return std::nullopt;
    }
    return base::load_be64(b);
}

// What an endpoint draws once: its ICE credentials and the ids it signals.
struct Drawn {
    std::string ufrag;
    std::string pwd;
    std::uint64_t tie_breaker = 0;
    std::uint64_t session_id = 0;
    std::string stream_id;
    std::string track_id;
    std::string cname;
    std::uint32_t ssrc = 0;
};

std::optional<Drawn> draw(const RandomSource& random) {
    auto ufrag = random_token(random, 8);
    auto pwd = random_token(random, 24);
    auto tie_breaker = random_u64(random);
    auto session_id = random_u64(random);
    auto stream_id = random_token(random, 16);
    auto track_id = random_token(random, 16);
    auto cname = random_token(random, 16);
    std::uint8_t ssrc[4];
    if (!ufrag || !pwd || !tie_breaker || !session_id || !stream_id || !track_id || !cname ||
        !random(ssrc)) {
        return std::nullopt;
    }
    return Drawn{std::move(*ufrag), std::move(*pwd),          *tie_breaker,
                 *session_id >> 2,  std::move(*stream_id),    std::move(*track_id),
                 std::move(*cname), base::load_be32(ssrc) | 1};
}

bool has_sha256(const std::vector<DtlsFingerprint>& fingerprints) {
    return std::any_of(fingerprints.begin(), fingerprints.end(), [](const DtlsFingerprint& f) {
        return f.algorithm == "sha-256" && f.digest.size() == 32;
    });
}

bool is_rtp_proto(std::string_view proto) {
    return proto == "UDP/TLS/RTP/SAVPF" || proto == "UDP/TLS/RTP/SAVP";
}

bool is_datachannel(const MediaSection& m) {
    return (m.proto == "UDP/DTLS/SCTP" || m.proto == "DTLS/SCTP") &&
           std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end();
}

using detail::kSctpPort;
using detail::LocalSdp;

struct LocalEntry {
    Candidate candidate;
    SocketAddr send_from;
};

class RtcEndpoint final : public Endpoint {
  public:
    RtcEndpoint(EndpointConfig config, Instant now, Drawn drawn, DtlsFingerprint fingerprint,
                std::vector<std::uint8_t> certificate, std::vector<std::uint8_t> key)
        : config_(std::move(config)),
          fingerprint_(std::move(fingerprint)),
          certificate_(std::move(certificate)),
          key_(std::move(key)),
          ice_(IceConfig{
              .local_ufrag = std::move(drawn.ufrag),
              .local_pwd = std::move(drawn.pwd),
              .role = IceRole::Controlled,
              .tie_breaker = drawn.tie_breaker,
              .timings = config_.ice,
              .max_remote_candidates = config_.max_remote_candidates,
              .random = config_.random,
          }),
          last_now_(now),
          next_stats_(now + config_.stats_interval),
          session_id_(drawn.session_id),
          stream_id_(std::move(drawn.stream_id)),
          track_id_(std::move(drawn.track_id)),
          cname_(std::move(drawn.cname)),
          ssrc_(drawn.ssrc) {
        // What a=max-message-size announces is what SCTP reassembles.
        data_.configure(config_.sctp_buffer,
                        std::max<std::uint64_t>(config_.max_message_size, 262144));
    }

    ~RtcEndpoint() override { std::fill(key_.begin(), key_.end(), std::uint8_t{0}); }

    DtlsFingerprint local_fingerprint() const override { return fingerprint_; }
    const std::string& local_ufrag() const override { return ice_.local_ufrag(); }

    std::expected<Candidate, Error> add_local_candidate(const LocalCandidateSpec& spec) override {
        auto refuse = [](std::string text) {
            return std::unexpected(Error{ErrorKind::Candidate, std::move(text)});
        };
        Candidate probe;
        probe.transport = spec.transport;
        if (!probe.is_udp()) {
            return refuse("só candidatos UDP são aceitos");
        }
        for (const auto* a : {&spec.address.ip, &spec.base.ip}) {
            if (a->is_unspecified() || a->is_broadcast() || a->is_multicast() ||
                a->is_link_local()) {
                return refuse(fmt::format("endereço de candidato inválido: {}", a->to_string()));
            }
        }
        if (spec.address.ip.family != spec.base.ip.family) {
            return refuse(fmt::format("base {} de outra família que {}", spec.base.to_string(),
                                      spec.address.to_string()));
        }
        if (spec.type == CandidateType::Host && spec.address != spec.base) {
            return refuse("candidato host com base diferente do endereço");
        }
        if (spec.type == CandidateType::PeerReflexive) {
            return refuse("candidato peer-reflexivo não se anuncia");
        }
        for (const auto& l : locals_) {
            if (l.candidate.type == spec.type && l.candidate.socket_addr() == spec.address) {
                return l.candidate;
            }
        }
        Candidate c;
        auto key = fmt::format("{}/{}", to_sdp(spec.type), spec.base.ip.to_string());
        auto [it, fresh] = foundations_.try_emplace(key, foundations_.size() + 1);
        c.foundation = std::to_string(it->second);
        c.component = 1;
        c.transport = "udp";
        auto ip_key = spec.base.ip.to_string();
        auto [ip_it, ip_fresh] = base_ips_.try_emplace(ip_key, base_ips_.size());
        auto local_pref =
            static_cast<std::uint16_t>(65535 - std::min<std::size_t>(ip_it->second, 255) * 256);
        c.priority = candidate_priority(spec.type, local_pref);
        c.address = spec.address.ip.to_string();
        c.port = spec.address.port;
        c.type = spec.type;
        if (spec.type != CandidateType::Host) {
            c.related_address = spec.base.ip.to_string();
            c.related_port = spec.base.port;
        }
        c.extensions.emplace_back("generation", "0");
        SocketAddr send_from =
            spec.type == CandidateType::ServerReflexive ? spec.base : spec.address;
        if (auto r = ice_.add_local_candidate(c, send_from); !r) {
            return std::unexpected(r.error());
        }
        locals_.push_back(LocalEntry{c, send_from});
        return c;
    }

    std::expected<void, Error> add_remote_candidate(const Candidate& candidate) override {
        if (!candidate.is_udp()) {
            return std::unexpected(Error{ErrorKind::Candidate, "só candidatos UDP são aceitos"});
        }
        if (auto ufrag = candidate.extension("ufrag");
            ufrag && !remote_ufrag_.empty() && *ufrag != remote_ufrag_) {
            return {};  // a candidate of an earlier ICE generation
        }
        return ice_.add_remote_candidate(candidate);
    }

    std::expected<std::string, Error> accept_offer(const Offer& offer) override {
        if (negotiated_ || pending_) {
            return std::unexpected(Error{ErrorKind::InvalidState, "oferta já criada ou aceita"});
        }
        const auto& d = offer.description;
        const std::vector<std::string>* group =
            d.bundle_groups.empty() ? nullptr : &d.bundle_groups.front();
        auto in_group = [&](const MediaSection& m) {
            return group != nullptr && m.mid &&
                   std::find(group->begin(), group->end(), *m.mid) != group->end();
        };

        std::vector<bool> accepted(d.media.size(), false);
        bool have_video = false;
        bool have_data = false;
        std::optional<std::size_t> transport;
        for (std::size_t i = 0; i < d.media.size(); ++i) {
            const auto& m = d.media[i];
            if (m.rejected()) {
                continue;
            }
            if (group != nullptr ? !in_group(m) : transport.has_value()) {
                continue;  // one transport: the BUNDLE group, else the first section
            }
            bool ok = false;
            if (m.kind == MediaKind::Video && !have_video && is_rtp_proto(m.proto) && m.rtcp_mux) {
                ok = have_video = true;
            } else if (m.kind == MediaKind::Application && !have_data && is_datachannel(m)) {
                ok = have_data = data_negotiated_ = true;
            }
            if (ok) {
                accepted[i] = true;
                if (!transport) {
                    transport = i;
                }
            }
        }
        if (!transport) {
            return sdp_error("oferta sem seção de mídia aceitável");
        }
        const auto& tm = d.media[*transport];
        auto ufrag = d.ufrag_for(tm);
        auto pwd = d.pwd_for(tm);
        if (!ufrag || !pwd) {
            return sdp_error("oferta sem a=ice-ufrag ou a=ice-pwd");
        }
        if (!has_sha256(d.fingerprints_for(tm))) {
            return sdp_error("oferta sem fingerprint sha-256");
        }
        auto setup = d.setup_for(tm).value_or(SetupRole::ActPass);
        dtls_active_ = setup != SetupRole::Active;

        remote_ufrag_ = *ufrag;
        ice_.set_remote_credentials(*ufrag, *pwd);
        // An ice-lite peer never checks: we take the controlling role.
        ice_.set_role(d.ice_lite ? IceRole::Controlling : IceRole::Controlled);

        std::string body;
        std::vector<std::string> bundle_mids;
        bool first = true;
        for (std::size_t i = 0; i < d.media.size(); ++i) {
            const auto& m = d.media[i];
            if (!accepted[i]) {
                body += detail::reject_section(m);
                continue;
            }
            if (m.mid) {
                bundle_mids.push_back(*m.mid);
            }
            body += detail::section_head(
                local_sdp(), m.kind_text, m.proto,
                m.kind == MediaKind::Video ? detail::video_formats(m) : "webrtc-datachannel", m.mid,
                dtls_active_ ? "active" : "passive");
            if (first) {
                body += candidate_lines();
                first = false;
            }
            if (m.kind == MediaKind::Video) {
                body += video_answer(m);
            } else {
                body += detail::sctp_lines(config_.max_message_size);
                data_.negotiate(dtls_active_ ? DtlsRole::Client : DtlsRole::Server,
                                m.sctp_port.value_or(kSctpPort), m.max_message_size);
            }
            for (const auto& c : m.candidates) {
                (void)add_remote_candidate(c);
            }
        }
        negotiated_ = true;
        if (auto r = start_media(d.fingerprints_for(tm)); !r) {
            return std::unexpected(r.error());
        }
        std::string text = detail::session_head(
            local_sdp(), group != nullptr ? bundle_mids : std::vector<std::string>{});
        return text + body;
    }

    Mid add_media(MediaKind kind, Direction direction) override {
        Mid mid = std::to_string(next_mid_++);
        planned_.push_back(Planned{mid, kind, direction});
        return mid;
    }

    std::expected<ChannelId, Error> add_channel(const ChannelConfig& channel) override {
        if (negotiated_ && !data_negotiated_) {
            return std::unexpected(Error{ErrorKind::InvalidState, "sessão sem canais de dados"});
        }
        auto id = data_.add_channel(channel);
        if (id && !data_mid_ && !negotiated_) {
            data_mid_ = std::to_string(next_mid_++);
            planned_.push_back(Planned{*data_mid_, MediaKind::Application, Direction::SendRecv});
        }
        return id;
    }

    std::expected<std::optional<PendingOffer>, Error> create_offer() override {
        if (negotiated_) {
            return std::unexpected(Error{ErrorKind::InvalidState, "sessão já negociada"});
        }
        if (planned_.empty()) {
            return std::optional<PendingOffer>{};
        }
        ice_.set_role(IceRole::Controlling);
        std::string body;
        std::vector<std::string> mids;
        bool first = true;
        for (const auto& p : planned_) {
            mids.push_back(p.mid);
            if (p.kind == MediaKind::Application) {
                body += detail::section_head(local_sdp(), "application", "UDP/DTLS/SCTP",
                                             "webrtc-datachannel", p.mid, "actpass");
            } else {
                body += detail::section_head(local_sdp(),
                                             p.kind == MediaKind::Video ? "video" : "audio",
                                             "UDP/TLS/RTP/SAVPF", "102", p.mid, "actpass");
            }
            if (first) {
                body += candidate_lines();
                first = false;
            }
            if (p.kind == MediaKind::Application) {
                body += detail::sctp_lines(config_.max_message_size);
            } else {
                body += detail::video_offer_lines(local_sdp(), p.direction);
            }
        }
        PendingOffer offer{detail::session_head(local_sdp(), mids) + body, ++offer_counter_};
        pending_ = offer.id;
        return std::optional<PendingOffer>{offer};
    }

    std::expected<void, Error> accept_answer(const PendingOffer& pending,
                                             const Answer& answer) override {
        if (!pending_ || *pending_ != pending.id) {
            return std::unexpected(Error{ErrorKind::InvalidState, "oferta pendente desconhecida"});
        }
        pending_.reset();
        const auto& d = answer.description;
        std::optional<std::size_t> transport;
        for (std::size_t i = 0; i < d.media.size(); ++i) {
            const auto& m = d.media[i];
            bool ours = m.mid && std::any_of(planned_.begin(), planned_.end(),
                                             [&](const Planned& p) { return p.mid == *m.mid; });
            if (!ours) {
                return sdp_error("resposta com mid desconhecido");
            }
            if (!m.rejected() && !transport) {
                transport = i;
            }
        }
        if (!transport) {
            return sdp_error("resposta sem mídia aceita");
        }
        const auto& tm = d.media[*transport];
        auto ufrag = d.ufrag_for(tm);
        auto pwd = d.pwd_for(tm);
        if (!ufrag || !pwd) {
            return sdp_error("resposta sem a=ice-ufrag ou a=ice-pwd");
        }
        if (!has_sha256(d.fingerprints_for(tm))) {
            return sdp_error("resposta sem fingerprint sha-256");
        }
        auto setup = d.setup_for(tm);
        if (!setup || *setup == SetupRole::ActPass) {
            return sdp_error("resposta com a=setup inválido");
        }
        dtls_active_ = *setup == SetupRole::Passive;
        remote_ufrag_ = *ufrag;
        ice_.set_remote_credentials(*ufrag, *pwd);
        ice_.set_role(IceRole::Controlling);
        for (const auto& m : d.media) {
            if (m.rejected()) {
                continue;
            }
            for (const auto& c : m.candidates) {
                (void)add_remote_candidate(c);
            }
            auto planned = std::find_if(planned_.begin(), planned_.end(),
                                        [&](const Planned& p) { return p.mid == *m.mid; });
            if (planned->kind == MediaKind::Application) {
                data_negotiated_ = true;
                data_.negotiate(dtls_active_ ? DtlsRole::Client : DtlsRole::Server,
                                m.sctp_port.value_or(kSctpPort), m.max_message_size);
            }
            if (planned->kind == MediaKind::Video || planned->kind == MediaKind::Audio) {
                Direction dir = Direction::Inactive;
                bool we_send = planned->direction == Direction::SendOnly ||
                               planned->direction == Direction::SendRecv;
                bool we_recv = planned->direction == Direction::RecvOnly ||
                               planned->direction == Direction::SendRecv;
                bool they_recv =
                    m.direction == Direction::RecvOnly || m.direction == Direction::SendRecv;
                bool they_send =
                    m.direction == Direction::SendOnly || m.direction == Direction::SendRecv;
                bool send = we_send && they_recv;
                bool recv = we_recv && they_send;
                dir = send && recv ? Direction::SendRecv
                      : send       ? Direction::SendOnly
                      : recv       ? Direction::RecvOnly
                                   : Direction::Inactive;
                std::vector<Codec> codecs;
                for (const auto& c : m.codecs) {
                    if (c.is_h264_mode1()) {
                        codecs.push_back(c);
                    }
                }
                add_media_info(MediaInfo{*m.mid, planned->kind, dir, std::move(codecs)});
            }
        }
        negotiated_ = true;
        return start_media(d.fingerprints_for(tm));
    }

    std::expected<Output, Error> poll_output() override {
        if (!alive_) {
            // The close_notify of an orderly disconnect still goes out.
            if (auto t = secure_.poll_transmit(ice_)) {
                return Output{std::move(*t)};
            }
            return std::unexpected(Error{ErrorKind::Disconnected, {}});
        }
        if (!events_.empty()) {
            auto e = std::move(events_.front());
            events_.pop_front();
            return Output{std::move(e)};
        }
        if (auto t = ice_.poll_transmit()) {
            bytes_tx_ += t->data.size();
            return Output{Transmit{t->source, t->destination, std::move(t->data)}};
        }
        if (auto t = secure_.poll_transmit(ice_)) {
            bytes_tx_ += t->data.size();
            return std::expected<Output, Error>(std::in_place, std::in_place_type<Transmit>,
                                                std::move(*t));
        }
        if (auto e = secure_.poll_event()) {
            if (repeated_close(*e)) {
                return poll_output();
            }
            return Output{std::move(*e)};
        }
        if (data_.has_event()) {
            if (auto e = data_.poll_event(secure_.dtls_transport())) {
                if (repeated_close(*e)) {
                    return poll_output();
                }
                return std::expected<Output, Error>(std::in_place, std::in_place_type<Event>,
                                                    std::move(*e));
            }
        }
        if (auto s = ice_.poll_state_change()) {
            if (*s == IceState::Connected || *s == IceState::Completed) {
                if (auto rtt = ice_.rtt_upper_bound()) {
                    secure_.set_round_trip(*rtt);
                    data_.set_round_trip(*rtt);
                }
                secure_.ice_connected(last_now_);
            }
            return Output{Event{event::IceStateChanged{*s}}};
        }
        Instant at = next_stats_;
        if (auto t = secure_.timeout(); t && *t < at) {
            at = *t;
        }
        if (auto t = data_.timeout(); t && *t < at) {
            at = *t;
        }
        if (auto t = ice_.poll_timeout(); t && *t < at) {
            at = std::max(*t, last_now_);  // "now" rather than a past instant
        }
        return std::expected<Output, Error>(std::in_place, std::in_place_type<Timeout>, at);
    }

    std::expected<void, Error> handle_receive(const Receive& r, Instant now) override {
        if (!alive_) {
            return std::unexpected(Error{ErrorKind::Disconnected, {}});
        }
        last_now_ = std::max(last_now_, now);
        if (r.data.empty()) {
            return {};
        }
        std::uint8_t first = r.data[0];
        if (first <= 3) {
            auto m = stun::decode(r.data);
            if (!m) {
                return {};  // not a message we can read: dropped
            }
            bytes_rx_ += r.data.size();
            ice_.handle_stun(*m, r.source, r.destination, now);
            // What came before our check on its pair succeeded, in order.
            while (auto held = ice_.poll_released()) {
                if (auto s = receive_secure({held->remote, held->local, held->data}, now); !s) {
                    return s;
                }
            }
            return {};
        }
        if ((first >= 20 && first <= 63) || (first >= 128 && first <= 191)) {
            // DTLS, SRTP and SRTCP only from the peer as ICE proved it: anyone
            // who knows our port could otherwise end or stall the handshake.
            if (!ice_.is_verified_source(r.destination, r.source)) {
                if (!ice_.hold(r.destination, r.source, r.data, now)) {
                    ++unverified_dropped_;
                }
                return {};
            }
            return receive_secure(r, now);
        }
        return {};  // ZRTP, TURN channels and the rest: not ours
    }

    void hold_acks(bool held) override {
        if (alive_) {
            data_.hold_acks(secure_.dtls_transport(), held);
        }
    }

    std::expected<void, Error> handle_timeout(Instant now) override {
        if (!alive_) {
            return std::unexpected(Error{ErrorKind::Disconnected, {}});
        }
        last_now_ = std::max(last_now_, now);
        ice_.handle_timeout(now);
        if (auto m = secure_.handle_timeout(now); !m) {
            alive_ = false;
            return m;
        }
        if (auto d = data_.handle_timeout(secure_.dtls_transport(), now); !d) {
            alive_ = false;
            return d;
        }
        if (now >= next_stats_) {
            next_stats_ = now + config_.stats_interval;
            event::PeerStats s;
            s.at = now;
            s.bytes_tx = bytes_tx_;
            s.bytes_rx = bytes_rx_;
            s.rtt = ice_.rtt();
            if (auto p = ice_.selected_pair()) {
                s.selected_pair = SelectedPair{p->local, p->remote, ice_.rtt()};
            }
            s.ingress_loss = secure_.ingress_loss();
            s.egress_loss = secure_.egress_loss();
            push_event(std::move(s));
        }
        return {};
    }

    std::expected<void, Error> disconnect() override {
        data_.close(secure_.dtls_transport());
        secure_.close();
        ice_.close();
        alive_ = false;
        events_.clear();
        return {};
    }

    bool is_alive() const override { return alive_; }

    std::optional<MediaInfo> media(const Mid& mid) const override {
        for (const auto& m : media_) {
            if (m.mid == mid) {
                return m;
            }
        }
        return std::nullopt;
    }

    std::optional<ChannelConfig> channel(ChannelId id) const override { return data_.channel(id); }

    std::expected<bool, Error> write_channel(ChannelId id, bool binary,
                                             std::span<const std::uint8_t> data) override {
        if (!alive_) {
            return std::unexpected(Error{ErrorKind::Disconnected, {}});
        }
        auto r = data_.write(secure_.dtls_transport(), id, binary, data, last_now_);
        if (!r && r.error().kind == ErrorKind::Sctp) {
            alive_ = false;
        }
        return r;
    }

    std::expected<void, Error> close_channel(ChannelId id) override {
        if (!alive_) {
            return std::unexpected(Error{ErrorKind::Disconnected, {}});
        }
        return data_.close_channel(secure_.dtls_transport(), id, last_now_);
    }

    std::expected<void, Error> write_media(const Mid& mid, std::uint8_t, Instant,
                                           std::uint64_t media_time, std::uint32_t clock_rate,
                                           std::span<const std::uint8_t> data) override {
        if (!alive_) {
            return std::unexpected(Error{ErrorKind::Disconnected, {}});
        }
        return secure_.write_media(mid, media_time, clock_rate, data, last_now_);
    }

    std::expected<void, Error> request_keyframe(const Mid& mid) override {
        if (!alive_) {
            return std::unexpected(Error{ErrorKind::Disconnected, {}});
        }
        return secure_.request_keyframe(mid);
    }

    std::optional<DtlsFingerprint> remote_certificate_fingerprint() const override {
        return secure_.remote_certificate_fingerprint();
    }

    EndpointStats stats() const override {
        EndpointStats s;
        s.bytes_tx = bytes_tx_;
        s.bytes_rx = bytes_rx_;
        s.ice_state = ice_.state();
        if (auto p = ice_.selected_pair()) {
            s.selected_pair = SelectedPair{p->local, p->remote, ice_.rtt()};
        }
        s.ingress_loss = secure_.ingress_loss();
        s.egress_loss = secure_.egress_loss();
        s.remote_candidates = ice_.remote_candidate_count();
        s.candidate_pairs = ice_.pair_count();
        s.unverified_dropped = unverified_dropped_ + ice_.held_dropped();
        s.unverified_held = ice_.held_count();
        s.stray_alerts_dropped = secure_.stray_alerts();
        s.data_chunks_resent = data_.resent_chunks();
        return s;
    }

  private:
    std::expected<void, Error> receive_secure(const Receive& r, Instant now) {
        bytes_rx_ += r.data.size();
        if (auto rtt = ice_.rtt_upper_bound()) {
            secure_.set_round_trip(*rtt);
            data_.set_round_trip(*rtt);
        }
        if (auto m = secure_.receive(r, now, ice_); !m) {
            alive_ = false;  // the DTLS connection failed
            return m;
        }
        if (auto d = data_.pump(secure_.dtls_transport(), now); !d) {
            alive_ = false;  // the SCTP association failed
            return d;
        }
        return {};
    }

    struct Planned {
        Mid mid;
        MediaKind kind;
        Direction direction;
    };

    // DTLS-SRTP on the negotiated transport, with the SDP's certificate
    // pinned when the peer certificate is to be checked.
    std::expected<void, Error> start_media(const std::vector<DtlsFingerprint>& fingerprints) {
        MediaNegotiation n;
        n.identity.certificate = certificate_;
        n.identity.key = key_;
        n.identity.fingerprint = fingerprint_;
        n.role = dtls_active_ ? DtlsRole::Client : DtlsRole::Server;
        if (config_.check_peer_certificate) {
            for (const auto& f : fingerprints) {
                if (f.algorithm == "sha-256" && f.digest.size() == 32) {
                    n.remote_fingerprint = f;
                    break;
                }
            }
        }
        for (const auto& m : media_) {
            if (m.kind == MediaKind::Video) {
                n.video_mid = m.mid;
                if (!m.codecs.empty()) {
                    n.video_payload_type = m.codecs.front().payload_type;
                }
                break;
            }
        }
        n.ssrc = ssrc_;
        n.cname = cname_;
        n.random = config_.random;
        return secure_.negotiate(std::move(n), last_now_);
    }

    // The connection closes once, whether the peer's close_notify or its
    // SCTP ABORT or SHUTDOWN told first.
    bool repeated_close(const Event& e) {
        if (!std::holds_alternative<event::Closed>(e)) {
            return false;
        }
        return std::exchange(closed_reported_, true);
    }

    void push_event(Event e) {
        if (events_.size() < kMaxQueuedEvents) {
            events_.push_back(std::move(e));
        }
    }

    void add_media_info(MediaInfo info) {
        push_event(event::MediaAdded{info.mid, info.kind, info.direction});
        media_.push_back(std::move(info));
    }

    LocalSdp local_sdp() const {
        return LocalSdp{session_id_, ice_.local_ufrag(), ice_.local_pwd(), fingerprint_,
                        stream_id_,  track_id_,          cname_,           ssrc_};
    }

    std::string candidate_lines() const {
        std::string s;
        for (const auto& l : locals_) {
            s += detail::candidate_line(l.candidate);
        }
        return s;
    }

    std::string video_answer(const MediaSection& m) {
        std::string s = detail::video_answer_lines(local_sdp(), m);
        add_media_info(MediaInfo{m.mid.value_or(std::string{}), MediaKind::Video,
                                 reverse(m.direction), detail::answer_codecs(m)});
        return s;
    }

    EndpointConfig config_;
    DtlsFingerprint fingerprint_;
    std::vector<std::uint8_t> certificate_;  // for the DTLS layer
    std::vector<std::uint8_t> key_;
    IceAgent ice_;
    Instant last_now_;
    Instant next_stats_;
    std::uint64_t session_id_;
    std::string stream_id_;
    std::string track_id_;
    std::string cname_;
    std::uint32_t ssrc_ = 0;
    std::string remote_ufrag_;
    std::vector<LocalEntry> locals_;
    std::map<std::string, std::size_t> foundations_;
    std::map<std::string, std::size_t> base_ips_;
    std::deque<Event> events_;
    std::vector<MediaInfo> media_;
    std::vector<Planned> planned_;
    std::optional<Mid> data_mid_;
    std::size_t next_mid_ = 0;
    std::optional<std::uint64_t> pending_;
    std::uint64_t offer_counter_ = 0;
    bool negotiated_ = false;
    bool dtls_active_ = true;
    bool alive_ = true;
    bool closed_reported_ = false;
    EndpointMedia secure_;  // DTLS, SRTP, RTP and RTCP
    EndpointData data_;     // SCTP data channels over secure_'s DTLS
    bool data_negotiated_ = false;
    std::uint64_t bytes_tx_ = 0;
    std::uint64_t bytes_rx_ = 0;
    std::uint64_t unverified_dropped_ = 0;
};

}  // namespace

std::expected<Offer, Error> parse_offer(std::string_view text) {
    auto d = parse_sdp(text);
    if (!d) {
        return std::unexpected(Error{ErrorKind::Sdp, d.error().text});
    }
    if (d->media.empty()) {
        return sdp_error("oferta sem seções de mídia");
    }
    return Offer{std::move(*d), std::string(text)};
}

std::expected<Answer, Error> parse_answer(std::string_view text) {
    auto d = parse_sdp(text);
    if (!d) {
        return std::unexpected(Error{ErrorKind::Sdp, d.error().text});
    }
    if (d->media.empty()) {
        return sdp_error("resposta sem seções de mídia");
    }
    return Answer{std::move(*d), std::string(text)};
}

std::expected<std::unique_ptr<Endpoint>, Error> make_endpoint(EndpointConfig config, Instant now) {
    if (!config.random) {
        config.random = system_random();
    }
    // Credentials nobody can guess or none at all.
    auto drawn = draw(config.random);
    if (!drawn) {
        return std::unexpected(random_source_error());
    }
    std::vector<std::uint8_t> certificate;
    std::vector<std::uint8_t> key;
    auto digest = crypto::make_certificate(certificate, key);
    if (digest.size() != 32) {
        return std::unexpected(Error{ErrorKind::Crypto, "certificado DTLS não gerado"});
    }
    DtlsFingerprint fingerprint{"sha-256", std::move(digest)};
    return std::unique_ptr<Endpoint>(new RtcEndpoint(std::move(config), now, std::move(*drawn),
                                                     std::move(fingerprint), std::move(certificate),
                                                     std::move(key)));
}

}  // namespace zel::rtc
