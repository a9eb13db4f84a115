// The adapter's mapping of the transport's kinds onto the session core's:
// every enumerator, each to the one of the same meaning.

#include <gtest/gtest.h>

#include "zel/transport_ports/transport_port.hpp"

namespace zel::transport_ports {
namespace {

namespace core = agent_core;
namespace tr = transport;

TEST(Mapping, EveryErrorKindAndItsText) {
    using From = tr::TransportError::Kind;
    using To = core::TransportError::Kind;
    const struct {
        tr::TransportError error;
        To kind;
    } cases[] = {
        {tr::TransportError::from_io(std::make_error_code(std::errc::connection_refused)), To::Io},
        {tr::TransportError::config("sem endereços"), To::Config},
        {tr::TransportError::sdp("linha inválida"), To::Sdp},
        {tr::TransportError::candidate("só UDP"), To::Candidate},
        {tr::TransportError::engine("DTLS: falhou"), To::Engine},
        {tr::TransportError::too_large("sdp", 10, 5), To::TooLarge},
        {tr::TransportError::fingerprint_not_bound(), To::FingerprintNotBound},
        {tr::TransportError::fingerprint_mismatch(), To::FingerprintMismatch},
        {tr::TransportError::invalid_state("canal fechado"), To::InvalidState},
        {tr::TransportError::busy(), To::Busy},
        {tr::TransportError::closed(), To::Closed},
    };
    // Every kind once: a kind added without a case here fails this count.
    ASSERT_EQ(std::size(cases), static_cast<std::size_t>(From::Closed) + 1);
    for (const auto& c : cases) {
        const auto mapped = to_port_error(c.error);
        EXPECT_EQ(mapped.kind, c.kind) << tr::debug_name(c.error.kind);
        EXPECT_EQ(mapped.text, tr::to_text(c.error)) << tr::debug_name(c.error.kind);
    }
}

TEST(Mapping, EveryIceState) {
    const struct {
        rtc::IceState from;
        core::IceConnectionState to;
    } cases[] = {
        {rtc::IceState::New, core::IceConnectionState::New},
        {rtc::IceState::Checking, core::IceConnectionState::Checking},
        {rtc::IceState::Connected, core::IceConnectionState::Connected},
        {rtc::IceState::Completed, core::IceConnectionState::Completed},
        {rtc::IceState::Disconnected, core::IceConnectionState::Disconnected},
    };
    for (const auto& c : cases) {
        auto event = to_port_event(tr::event::IceStateChanged{c.from});
        auto* state = std::get_if<core::driver_event::IceState>(&event);
        ASSERT_TRUE(state) << static_cast<int>(c.from);
        EXPECT_EQ(state->state, c.to) << static_cast<int>(c.from);
    }
}

// The channel kind of each of the three events that carry one.
TEST(Mapping, EveryChannelKindInEveryChannelEvent) {
    const struct {
        tr::ChannelKind from;
        core::ChannelKind to;
    } cases[] = {
        {tr::ChannelKind::Control, core::ChannelKind::Control},
        {tr::ChannelKind::Bulk, core::ChannelKind::Bulk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tr::label(c.from));
        auto open = to_port_event(tr::event::ChannelOpen{c.from});
        ASSERT_TRUE(std::holds_alternative<core::driver_event::ChannelOpen>(open));
        EXPECT_EQ(std::get<core::driver_event::ChannelOpen>(open).kind, c.to);

        auto closed = to_port_event(tr::event::ChannelClosed{c.from});
        ASSERT_TRUE(std::holds_alternative<core::driver_event::ChannelClosed>(closed));
        EXPECT_EQ(std::get<core::driver_event::ChannelClosed>(closed).kind, c.to);

        auto data = to_port_event(tr::event::ChannelData{c.from, {1, 2, 3}});
        ASSERT_TRUE(std::holds_alternative<core::driver_event::ChannelData>(data));
        EXPECT_EQ(std::get<core::driver_event::ChannelData>(data).kind, c.to);
        EXPECT_EQ(std::get<core::driver_event::ChannelData>(data).bytes, (core::ByteVec{1, 2, 3}));
    }
}

TEST(Mapping, EveryCloseReasonWithItsText) {
    const struct {
        tr::CloseReason from;
        core::CloseReasonKind to;
    } cases[] = {
        {tr::CloseReason::local(), core::CloseReasonKind::Local},
        {tr::CloseReason::remote(), core::CloseReasonKind::Remote},
        {tr::CloseReason::mismatch(), core::CloseReasonKind::FingerprintMismatch},
        {tr::CloseReason::violation("DataChannel não permitido: x"),
         core::CloseReasonKind::ProtocolViolation},
        {tr::CloseReason::backlog(), core::CloseReasonKind::EventBacklog},
        {tr::CloseReason::failed("motor WebRTC encerrado"), core::CloseReasonKind::Failed},
    };
    ASSERT_EQ(std::size(cases), static_cast<std::size_t>(tr::CloseReason::Kind::Failed) + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(tr::debug_text(c.from));
        auto event = to_port_event(tr::event::Ended{c.from});
        auto* ended = std::get_if<core::driver_event::Ended>(&event);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->reason.kind, c.to);
        EXPECT_EQ(ended->reason.text, c.from.text);
    }
}

}  // namespace
}  // namespace zel::transport_ports
