#include "zel/rtc/data_channel.hpp"

#include <algorithm>

#include "zel/base/byte_order.hpp"
namespace zel::rtc {
namespace {

constexpr std::uint8_t kOpen = 0x03;
constexpr std::uint8_t kAck = 0x02;
constexpr std::uint16_t kNormalPriority = 256;

bool known_type(std::uint8_t t) {
    switch (t) {
        case 0x00:
        case 0x80:
        case 0x01:
        case 0x81:
        case 0x02:
        case 0x82:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string to_text(DcepError error) {
    switch (error) {
        case DcepError::Empty:
            return "mensagem DCEP vazia";
        case DcepError::UnknownType:
            return "tipo de mensagem DCEP desconhecido";
        case DcepError::Truncated:
            return "mensagem DCEP truncada";
        case DcepError::UnknownChannelType:
            return "tipo de canal DCEP desconhecido";
        case DcepError::TrailingBytes:
            return "bytes a mais após a mensagem DCEP";
    }
    return "mensagem DCEP inválida";
}

std::expected<DcepMessage, DcepError> parse_dcep(std::span<const std::uint8_t> b) {
    if (b.empty()) {
        return std::unexpected(DcepError::Empty);
    }
    if (b[0] == kAck) {
        if (b.size() != 1) {
            return std::unexpected(DcepError::TrailingBytes);
        }
        return DcepMessage{DcepAck{}};
    }
    if (b[0] != kOpen) {
        return std::unexpected(DcepError::UnknownType);
    }
    if (b.size() < 12) {
        return std::unexpected(DcepError::Truncated);
    }
    if (!known_type(b[1])) {
        return std::unexpected(DcepError::UnknownChannelType);
    }
    std::size_t label_len = base::load_be16(b, 8);
    std::size_t protocol_len = base::load_be16(b, 10);
    if (b.size() < 12 + label_len + protocol_len) {
        return std::unexpected(DcepError::Truncated);
    }
    if (b.size() > 12 + label_len + protocol_len) {
        return std::unexpected(DcepError::TrailingBytes);
    }
    DcepOpen open;
    open.type = static_cast<DcepChannelType>(b[1]);
    open.priority = base::load_be16(b, 2);
    open.reliability = base::load_be32(b, 4);
    open.label.assign(reinterpret_cast<const char*>(b.data() + 12), label_len);
    open.protocol.assign(reinterpret_cast<const char*>(b.data() + 12 + label_len), protocol_len);
    return DcepMessage{std::move(open)};
}

std::vector<std::uint8_t> encode_dcep(const DcepMessage& message) {
    if (std::holds_alternative<DcepAck>(message)) {
        return {kAck};
    }
    const auto& o = std::get<DcepOpen>(message);
    auto label_len = static_cast<std::uint16_t>(std::min<std::size_t>(o.label.size(), 65535));
    auto protocol_len = static_cast<std::uint16_t>(std::min<std::size_t>(o.protocol.size(), 65535));
    std::vector<std::uint8_t> out;
    out.reserve(12u + label_len + protocol_len);
    out.push_back(kOpen);
    out.push_back(static_cast<std::uint8_t>(o.type));
    base::append_be16(out, o.priority);
    base::append_be32(out, o.reliability);
    base::append_be16(out, label_len);
    base::append_be16(out, protocol_len);
    out.insert(out.end(), o.label.begin(), o.label.begin() + label_len);
    out.insert(out.end(), o.protocol.begin(), o.protocol.begin() + protocol_len);
    return out;
}

ChannelConfig channel_config(const DcepOpen& open) {
    ChannelConfig c;
    c.label = open.label;
    c.protocol = open.protocol;
    auto t = static_cast<std::uint8_t>(open.type);
    c.ordered = (t & 0x80) == 0;
    if ((t & 0x7f) == 0x01) {
        c.max_retransmits =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(open.reliability, 65535));
    } else if ((t & 0x7f) == 0x02) {
        c.max_packet_lifetime = std::chrono::milliseconds(open.reliability);
    }
    return c;
}

DcepOpen dcep_open(const ChannelConfig& config) {
    DcepOpen o;
    std::uint8_t t = 0x00;
    if (config.max_retransmits) {
        t = 0x01;
        o.reliability = *config.max_retransmits;
    } else if (config.max_packet_lifetime) {
        t = 0x02;
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*config.max_packet_lifetime);
        o.reliability =
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms.count(), 0, 0xffffffff));
    }
    if (!config.ordered) {
        t |= 0x80;
    }
    o.type = static_cast<DcepChannelType>(t);
    o.priority = kNormalPriority;
    o.label = config.label;
    o.protocol = config.protocol;
    return o;
}

std::optional<ChannelId> DataChannels::fresh_id() const {
    for (std::size_t i = 0; i <= 65535; ++i) {
        auto id = static_cast<ChannelId>(next_id_ + i);
        if (!channels_.contains(id)) {
            return id;
        }
    }
    return std::nullopt;
}

std::expected<ChannelId, Error> DataChannels::add(ChannelConfig config, SctpPort* port) {
    if (channels_.size() >= limits_.max_channels) {
        return std::unexpected(Error{ErrorKind::InvalidState, "canais demais"});
    }
    if (config.negotiated && *config.negotiated >= limits_.streams) {
        return std::unexpected(Error{ErrorKind::InvalidState, "stream SCTP fora do limite"});
    }
    auto id = fresh_id();
    if (!id) {
        return std::unexpected(Error{ErrorKind::InvalidState, "canais demais"});
    }
    next_id_ = static_cast<ChannelId>(*id + 1);
    auto& c = channels_[*id];
    c.config = std::move(config);
    if (up_ && port != nullptr) {
        open_local(*port, *id, c);
    }
    return *id;
}

std::optional<std::uint16_t> DataChannels::free_stream() const {
    std::uint16_t first = role_ == DtlsRole::Client ? 0 : 1;
    for (std::uint32_t s = first; s < limits_.streams; s += 2) {
        auto stream = static_cast<std::uint16_t>(s);
        if (!streams_.contains(stream) && !closing_.contains(stream)) {
            return stream;
        }
    }
    return std::nullopt;
}

void DataChannels::open_local(SctpPort& port, ChannelId id, Channel& c) {
    if (c.config.negotiated) {
        auto s = *c.config.negotiated;
        if (streams_.contains(s) || closing_.contains(s)) {
            channels_.erase(id);
            return;  // the stream is taken: the channel never opens
        }
        c.stream = s;
        streams_[s] = id;
        c.open = true;
        c.acked = true;
        push(event::ChannelOpen{id, c.config.label});
        return;
    }
    auto s = free_stream();
    if (!s) {
        channels_.erase(id);
        return;
    }
    auto open = encode_dcep(dcep_open(c.config));
    auto sent = port.send(*s, ppid::dcep, open, SctpSendOptions{});
    if (!sent || !*sent) {
        channels_.erase(id);
        return;
    }
    c.stream = *s;
    streams_[*s] = id;
    c.open = true;
    push(event::ChannelOpen{id, c.config.label});
}

void DataChannels::association_up(SctpPort& port) {
    up_ = true;
    port_ = &port;
    std::vector<ChannelId> pending;
    for (auto& [id, c] : channels_) {
        if (!c.open) {
            pending.push_back(id);
        }
    }
    // Negotiated channels first, so their streams are not picked for ours.
    std::stable_sort(pending.begin(), pending.end(), [&](ChannelId a, ChannelId b) {
        return channels_[a].config.negotiated.has_value() >
               channels_[b].config.negotiated.has_value();
    });
    for (auto id : pending) {
        open_local(port, id, channels_[id]);
    }
}

void DataChannels::association_down() {
    up_ = false;
    for (const auto& [id, c] : channels_) {
        if (c.open) {
            push(event::ChannelClose{id});
        }
    }
    channels_.clear();
    streams_.clear();
    closing_.clear();
    waiting_.clear();
    reopen_bytes_ = 0;
    port_ = nullptr;
}

void DataChannels::end_channel(SctpPort& port, ChannelId id, bool incoming_done) {
    auto it = channels_.find(id);
    if (it == channels_.end()) {
        return;
    }
    if (it->second.stream) {
        auto s = *it->second.stream;
        streams_.erase(s);
        auto& c = closing_[s];
        c = Closing{};
        c.incoming = incoming_done;
        if (!incoming_done) {
            port.reset_stream(s);  // the peer's reset, SCTP answers with ours
        }
    }
    if (it->second.open) {
        push(event::ChannelClose{id});
    }
    channels_.erase(it);
}

bool DataChannels::hold_reopened(Closing& c, sctp_event::Message& m) {
    // Before the peer's reset it is late data of the old channel; after,
    // a new channel's, which must start with its open.
    if (!c.incoming || c.refused) {
        return false;
    }
    if (c.reopened.empty()) {
        if (m.ppid != ppid::dcep) {
            return false;
        }
        auto msg = parse_dcep(m.data);
        if (!msg || !std::holds_alternative<DcepOpen>(*msg)) {
            return false;
        }
    }
    const std::size_t size = m.data.size() + 64;  // as SCTP counts an item
    if (reopen_bytes_ + size > limits_.max_reopen_bytes) {
        forget_reopened(c);
        c.refused = true;
        return false;
    }
    c.reopened_bytes += size;
    reopen_bytes_ += size;
    c.reopened.push_back(std::move(m));
    return true;
}

void DataChannels::forget_reopened(Closing& c) {
    reopen_bytes_ -= c.reopened_bytes;
    c.reopened.clear();
    c.reopened_bytes = 0;
}

void DataChannels::closed_both_ways(SctpPort& port, std::map<std::uint16_t, Closing>::iterator c,
                                    std::size_t& ahead) {
    const std::uint16_t s = c->first;
    auto reopened = std::move(c->second.reopened);
    const bool refused = c->second.refused;
    closing_.erase(c);
    if (refused) {
        closing_[s] = Closing{};
        port.reset_stream(s);  // the peer sees its channel closed
        return;
    }
    // The open now, so that the peer has its answer; what followed it goes
    // to the owner as the owner takes events, behind what other streams of
    // this reset put there and ahead of what came after the reset (nothing
    // before the reset waits: it is handled in order too).
    for (auto& m : reopened) {
        const std::size_t size = m.data.size() + 64;
        if (ahead == 0 && m.ppid == ppid::dcep) {
            reopen_bytes_ -= size;
            take_message(port, std::move(m));
        } else {
            waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(ahead),
                            Waiting{Waiting::Kind::Message, std::move(m), {}, size});
            ++ahead;
        }
    }
}

void DataChannels::replay(SctpPort& port, bool all) {
    const std::size_t had = events_.size();
    while (!waiting_.empty() && events_.size() < limits_.max_events &&
           (all || events_.size() == had)) {
        auto w = std::move(waiting_.front());
        waiting_.pop_front();
        reopen_bytes_ -= w.counted;
        switch (w.kind) {
            case Waiting::Kind::Message:
                take_message(port, std::move(w.message));
                break;
            case Waiting::Kind::IncomingReset:
                incoming_reset(port, w.streams);
                break;
            case Waiting::Kind::OutgoingReset:
                outgoing_reset(port, w.streams);
                break;
        }
    }
}

void DataChannels::handle_message(SctpPort& port, sctp_event::Message m) {
    port_ = &port;
    if (!waiting_.empty() || events_.size() >= limits_.max_events) {
        // Behind what waits, or until the owner takes events.
        waiting_.push_back({Waiting::Kind::Message, std::move(m), {}, 0});
        return;
    }
    take_message(port, std::move(m));
}

void DataChannels::take_message(SctpPort& port, sctp_event::Message m) {
    if (auto c = closing_.find(m.stream); c != closing_.end()) {
        if (hold_reopened(c->second, m) || m.ppid == ppid::dcep) {
            return;  // kept until our reset is done, or an open on a stream in use
        }
    }
    auto at = streams_.find(m.stream);
    std::optional<ChannelId> id;
    if (at != streams_.end()) {
        id = at->second;
    }
    if (m.ppid == ppid::dcep) {
        auto msg = parse_dcep(m.data);
        if (!msg) {
            if (!id && !closing_.contains(m.stream)) {
                port.reset_stream(m.stream);  // refused: the peer sees it closed
            }
            return;
        }
        if (std::holds_alternative<DcepAck>(*msg)) {
            if (id) {
                channels_[*id].acked = true;
            }
            return;
        }
        if (id || closing_.contains(m.stream)) {
            return;  // a second open on a stream in use
        }
        bool peer_parity = (m.stream % 2 == 0) != (role_ == DtlsRole::Client);
        auto fresh = fresh_id();
        if (!peer_parity || m.stream >= limits_.streams ||
            channels_.size() >= limits_.max_channels || !fresh) {
            port.reset_stream(m.stream);
            return;
        }
        auto ack = encode_dcep(DcepAck{});
        auto sent = port.send(m.stream, ppid::dcep, ack, SctpSendOptions{});
        if (!sent || !*sent) {
            port.reset_stream(m.stream);
            return;
        }
        next_id_ = static_cast<ChannelId>(*fresh + 1);
        auto& c = channels_[*fresh];
        c.config = channel_config(std::get<DcepOpen>(*msg));
        c.stream = m.stream;
        c.open = true;
        c.acked = true;
        streams_[m.stream] = *fresh;
        push(event::ChannelOpen{*fresh, c.config.label});
        return;
    }
    if (!id) {
        return;  // no channel here (or one being closed): dropped
    }
    bool binary = false;
    bool empty = false;
    switch (m.ppid) {
        case ppid::string:
        case ppid::string_partial:
            break;
        case ppid::binary:
        case ppid::binary_partial:
            binary = true;
            break;
        case ppid::string_empty:
            empty = true;
            break;
        case ppid::binary_empty:
            binary = true;
            empty = true;
            break;
        default:
            return;  // not a data-channel payload
    }
    // Data on an ordered channel implies the peer took our open.
    channels_[*id].acked = true;
    event::ChannelData d;
    d.id = *id;
    d.binary = binary;
    if (!empty) {
        d.data = std::move(m.data);  // the message is ours: no copy of its bytes
    }
    d.oversized = m.oversized;
    push(std::move(d));
}

void DataChannels::handle_incoming_reset(SctpPort& port, std::span<const std::uint16_t> streams) {
    port_ = &port;
    replay(port, true);  // what came before the reset goes first
    if (!waiting_.empty()) {
        waiting_.push_back({Waiting::Kind::IncomingReset, {}, {streams.begin(), streams.end()}, 0});
        return;
    }
    incoming_reset(port, streams);
}

void DataChannels::incoming_reset(SctpPort& port, std::span<const std::uint16_t> streams) {
    std::size_t ahead = 0;
    for (auto s : streams) {
        if (auto c = closing_.find(s); c != closing_.end()) {
            if (c->second.incoming) {
                // Reset again while we wait for ours: what it opened is gone.
                forget_reopened(c->second);
                c->second.refused = false;
            }
            c->second.incoming = true;
            if (c->second.outgoing) {
                closed_both_ways(port, c, ahead);
            }
            continue;
        }
        if (auto it = streams_.find(s); it != streams_.end()) {
            end_channel(port, it->second, true);
        }
    }
}

void DataChannels::handle_outgoing_reset(SctpPort& port, std::span<const std::uint16_t> streams) {
    port_ = &port;
    replay(port, true);
    if (!waiting_.empty()) {
        waiting_.push_back({Waiting::Kind::OutgoingReset, {}, {streams.begin(), streams.end()}, 0});
        return;
    }
    outgoing_reset(port, streams);
}

void DataChannels::outgoing_reset(SctpPort& port, std::span<const std::uint16_t> streams) {
    std::size_t ahead = 0;
    for (auto s : streams) {
        if (auto c = closing_.find(s); c != closing_.end()) {
            c->second.outgoing = true;
            if (c->second.incoming) {
                closed_both_ways(port, c, ahead);
            }
        }
    }
}

std::expected<bool, Error> DataChannels::write(SctpPort& port, ChannelId id, bool binary,
                                               std::span<const std::uint8_t> data) {
    auto it = channels_.find(id);
    if (it == channels_.end() || !it->second.open) {
        return std::unexpected(Error{ErrorKind::InvalidState, "canal fechado"});
    }
    const auto& c = it->second;
    std::uint32_t p = binary ? (data.empty() ? ppid::binary_empty : ppid::binary)
                             : (data.empty() ? ppid::string_empty : ppid::string);
    SctpSendOptions o;
    o.ordered = c.config.ordered || !c.acked;  // ordered until the peer acknowledged
    o.max_retransmits = c.config.max_retransmits;
    if (c.config.max_packet_lifetime) {
        o.max_lifetime_ms = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*c.config.max_packet_lifetime)
                .count());
    }
    static constexpr std::uint8_t kEmpty[1] = {0};
    return port.send(*c.stream, p, data.empty() ? std::span<const std::uint8_t>(kEmpty) : data, o);
}

std::expected<void, Error> DataChannels::close(SctpPort& port, ChannelId id) {
    if (!channels_.contains(id)) {
        return std::unexpected(Error{ErrorKind::InvalidState, "canal fechado"});
    }
    end_channel(port, id, false);
    return {};
}

std::optional<ChannelConfig> DataChannels::config(ChannelId id) const {
    auto it = channels_.find(id);
    if (it == channels_.end() || !it->second.open) {
        return std::nullopt;
    }
    return it->second.config;
}

std::optional<Event> DataChannels::poll_event() {
    if (events_.empty() && port_ != nullptr) {
        replay(*port_, false);
    }
    if (events_.empty()) {
        return std::nullopt;
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void DataChannels::push(Event e) {
    events_.push_back(std::move(e));
}

}  // namespace zel::rtc
