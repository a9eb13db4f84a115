#include "zel/transport_ports/transport_port.hpp"

#include "zel/transport/socket_address.hpp"

namespace zel::transport_ports {

namespace asio = boost::asio;
namespace core = agent_core;
namespace tr = transport;

// One fingerprint type on both sides: nothing to map.
static_assert(std::is_same_v<core::Fingerprint, tr::Fingerprint>);

// Each mapping names every enumerator and has no default: a kind added on
// the transport's side fails the build here instead of landing on whatever
// shares its position.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

namespace {

constexpr core::TransportError::Kind to_port(tr::TransportError::Kind kind) {
    using From = tr::TransportError::Kind;
    using To = core::TransportError::Kind;
    switch (kind) {
        case From::Io:
            return To::Io;
        case From::Config:
            return To::Config;
        case From::Sdp:
            return To::Sdp;
        case From::Candidate:
            return To::Candidate;
        case From::Engine:
            return To::Engine;
        case From::TooLarge:
            return To::TooLarge;
        case From::FingerprintNotBound:
            return To::FingerprintNotBound;
        case From::FingerprintMismatch:
            return To::FingerprintMismatch;
        case From::InvalidState:
            return To::InvalidState;
        case From::Busy:
            return To::Busy;
        case From::Closed:
            return To::Closed;
    }
    return To::Closed;  // not reached: every kind is named above
}

constexpr core::IceConnectionState to_port(rtc::IceState state) {
    using To = core::IceConnectionState;
    switch (state) {
        case rtc::IceState::New:
            return To::New;
        case rtc::IceState::Checking:
            return To::Checking;
        case rtc::IceState::Connected:
            return To::Connected;
        case rtc::IceState::Completed:
            return To::Completed;
        case rtc::IceState::Disconnected:
            return To::Disconnected;
    }
    return To::New;  // not reached
}

constexpr core::ChannelKind to_port(tr::ChannelKind kind) {
    switch (kind) {
        case tr::ChannelKind::Control:
            return core::ChannelKind::Control;
        case tr::ChannelKind::Bulk:
            return core::ChannelKind::Bulk;
    }
    return core::ChannelKind::Control;  // not reached
}

constexpr core::CloseReasonKind to_port(tr::CloseReason::Kind kind) {
    using From = tr::CloseReason::Kind;
    using To = core::CloseReasonKind;
    switch (kind) {
        case From::Local:
            return To::Local;
        case From::Remote:
            return To::Remote;
        case From::FingerprintMismatch:
            return To::FingerprintMismatch;
        case From::ProtocolViolation:
            return To::ProtocolViolation;
        case From::EventBacklog:
            return To::EventBacklog;
        case From::Failed:
            return To::Failed;
    }
    return To::Failed;  // not reached
}

}  // namespace

#pragma GCC diagnostic pop

core::TransportError to_port_error(const tr::TransportError& error) {
    return core::TransportError{to_port(error.kind), tr::to_text(error)};
}

core::DriverEvent to_port_event(tr::DriverEvent event) {
    return std::visit(
        [](auto& e) -> core::DriverEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, tr::event::Stats>)
                return core::driver_event::Stats{};
            else if constexpr (std::is_same_v<E, tr::event::LocalCandidate>)
                return core::driver_event::LocalCandidate{std::move(e.candidate)};
            else if constexpr (std::is_same_v<E, tr::event::GatheringComplete>)
                return core::driver_event::GatheringComplete{};
            else if constexpr (std::is_same_v<E, tr::event::IceStateChanged>)
                return core::driver_event::IceState{to_port(e.state)};
            else if constexpr (std::is_same_v<E, tr::event::Bound>)
                return core::driver_event::Bound{};
            else if constexpr (std::is_same_v<E, tr::event::ChannelOpen>)
                return core::driver_event::ChannelOpen{to_port(e.kind)};
            else if constexpr (std::is_same_v<E, tr::event::ChannelClosed>)
                return core::driver_event::ChannelClosed{to_port(e.kind)};
            else if constexpr (std::is_same_v<E, tr::event::ChannelData>)
                return core::driver_event::ChannelData{to_port(e.kind), std::move(e.data)};
            else if constexpr (std::is_same_v<E, tr::event::MediaData>)
                return core::driver_event::MediaData{};
            else if constexpr (std::is_same_v<E, tr::event::KeyframeRequested>)
                return core::driver_event::KeyframeRequested{};
            else
                return core::driver_event::Ended{
                    core::CloseReason{to_port(e.reason.kind), e.reason.text}};
        },
        event);
}

tr::TransportConfig to_transport_config(const core::TransportConfig& config) {
    tr::TransportConfig out;
    out.initial_bitrate = config.initial_bitrate;
    for (const auto& ip : config.host_ips)
        out.local_addrs.push_back(tr::from_url(ip));
    for (const auto& server : config.ice_servers)
        out.ice_servers.push_back(
            tr::IceServer{server.urls, server.username, server.credential, server.source});
    out.gathering_timeout = config.gathering_timeout;
    out.ice_disconnect_timeout = config.ice_disconnect_limit;
    out.stats_interval = config.stats_interval;
    const auto& l = config.limits;
    out.limits = tr::TransportLimits{l.max_ctl_message,     l.max_bulk_message,      l.max_access_unit,
                                     l.max_sdp,             l.max_candidate_bytes,   l.max_remote_candidates,
                                     l.max_events,          l.max_pending_events};
    out.force_relay = config.force_relay;
    // 0 send-only (what the session's own offers would carry), 1 receive-only.
    out.video = config.offer_video == 1 ? rtc::Direction::RecvOnly : rtc::Direction::SendOnly;
    return out;
}

namespace {

template <class T>
std::expected<T, core::TransportError> mapped(std::expected<T, tr::TransportError> result) {
    if (!result)
        return std::unexpected(to_port_error(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

class PortHandle final : public core::TransportHandle {
  public:
    explicit PortHandle(std::unique_ptr<tr::TransportHandle> handle) : handle_(std::move(handle)) {}
    const core::Fingerprint& local_fingerprint() const override { return handle_->local_fingerprint(); }
    asio::awaitable<std::expected<std::string, core::TransportError>> accept_offer(std::string sdp) override {
        co_return mapped(co_await handle_->accept_offer(std::move(sdp)));
    }
    asio::awaitable<std::expected<std::optional<core::Fingerprint>, core::TransportError>> remote_fingerprint()
        override {
        co_return mapped(co_await handle_->remote_fingerprint());
    }
    asio::awaitable<std::expected<void, core::TransportError>> add_remote_candidate(std::string candidate) override {
        co_return mapped(co_await handle_->add_remote_candidate(std::move(candidate)));
    }
    asio::awaitable<std::expected<void, core::TransportError>> bind_fingerprint(core::Fingerprint f) override {
        co_return mapped(co_await handle_->bind_fingerprint(f));
    }
    asio::awaitable<std::expected<void, core::TransportError>> send_video(core::AccessUnit unit) override {
        co_return mapped(co_await handle_->send_video(unit.pts_90khz, unit.data));
    }
    asio::awaitable<void> close() override { co_await handle_->close(); }
    asio::awaitable<std::optional<core::DriverEvent>> next_event() override {
        auto event = co_await handle_->next_event();
        if (!event)
            co_return std::nullopt;
        co_return to_port_event(std::move(*event));
    }
    std::optional<core::DriverEvent> try_next_event() override {
        auto event = handle_->try_next_event();
        if (!event)
            return std::nullopt;
        return to_port_event(std::move(*event));
    }

  private:
    std::unique_ptr<tr::TransportHandle> handle_;
};

}  // namespace

std::expected<std::unique_ptr<core::TransportHandle>, core::TransportError> WebRtcTransportFactory::start(
    core::TransportConfig config) {
    auto handle = tr::TransportHandle::spawn(executor_, to_transport_config(config));
    if (!handle)
        return std::unexpected(to_port_error(handle.error()));
    return std::make_unique<PortHandle>(std::move(*handle));
}

}  // namespace zel::transport_ports
