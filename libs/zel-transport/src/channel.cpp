/*
 * Translates between channel kinds, their labels and their message size limits. Unknown text
 * yields nullopt rather than a default kind, so callers can refuse it, while a non-Control kind is
 * treated as bulk.
 */
#include "zel/transport/channel.hpp"

namespace zel::transport {

std::string_view label(ChannelKind kind) noexcept {
    return kind == ChannelKind::Control ? kControlLabel : kBulkLabel;
}

std::optional<ChannelKind> channel_kind_from_label(std::string_view text) noexcept {
    if (text == kControlLabel)
        return ChannelKind::Control;
    if (text == kBulkLabel)
        return ChannelKind::Bulk;
    return std::nullopt;
}

std::size_t message_limit(ChannelKind kind, const TransportLimits& limits) noexcept {
    return kind == ChannelKind::Control ? limits.max_ctl_message : limits.max_bulk_message;
}

}  // namespace zel::transport
