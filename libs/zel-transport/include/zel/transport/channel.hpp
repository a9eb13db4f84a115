#pragma once
// The two data channels a session admits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zel/transport/limits.hpp"

namespace zel::transport {

enum class ChannelKind : std::uint8_t { Control = 0, Bulk = 1 };

inline constexpr std::string_view kControlLabel = "zel-ctl";
inline constexpr std::string_view kBulkLabel = "zel-bulk";

// "zel-ctl" or "zel-bulk".
std::string_view label(ChannelKind kind) noexcept;
// The kind of an exact label; nothing for any other text.
[[nodiscard]] std::optional<ChannelKind> channel_kind_from_label(std::string_view label) noexcept;
// The largest message the channel carries under `limits`.
std::size_t message_limit(ChannelKind kind, const TransportLimits& limits) noexcept;

}  // namespace zel::transport
