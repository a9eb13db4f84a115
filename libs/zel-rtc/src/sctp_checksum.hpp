#pragma once
// The SCTP packet checksum (CRC32c): written on every packet we send, never
// checked on input (DTLS already authenticates every record we accept).

#include <cstddef>
#include <cstdint>
#include <span>

namespace zel::rtc::detail {

// The CRC32c value of `data`, with the SSE4.2 instruction where the
// processor has it and a table otherwise.
std::uint32_t sctp_crc32c(std::span<const std::uint8_t> data);

// Writes the checksum of an SCTP packet (common header first) into its
// checksum field; shorter buffers than a common header are left alone.
void sctp_fill_checksum(std::span<std::uint8_t> packet);

}  // namespace zel::rtc::detail
