/*
 * Computes the CRC32c of a byte range and writes it into outgoing SCTP packets. sctp_fill_checksum
 * clears the field, has sctp_crc32c run over the whole packet and stores the result; sctp_crc32c
 * picks the processor instruction or the table, which give the same value.
 */
#include "sctp_checksum.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "zel/base/byte_order.hpp"

namespace zel::rtc::detail {
namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::size_t kChecksumAt = 8;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(const std::uint8_t* p, std::size_t n) {
    std::uint64_t crc = 0xffffffffU;
    // Whole 8-byte words first, then single bytes: 21 bytes take two words and five bytes.
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        crc = _mm_crc32_u64(crc, word);
    }
    auto c = static_cast<std::uint32_t>(crc);
    for (; n > 0; ++p, --n) {
        c = _mm_crc32_u8(c, *p);
    }
    return ~c;
}

bool has_sse42() {
    static const bool yes = __builtin_cpu_supports("sse4.2") != 0;
    return yes;
}
#endif

// Without the instruction: a table, reflected polynomial 0x1EDC6F41.
std::uint32_t crc32c_table(const std::uint8_t* p, std::size_t n) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                // The mask is all ones when the low bit is set and zero otherwise, so the
                // polynomial is applied without a branch.
                c = (c >> 1) ^ (0x82f63b78U & (0U - (c & 1U)));
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffU;
    for (; n > 0; ++p, --n) {
        c = table[(c ^ *p) & 0xff] ^ (c >> 8);
    }
    return ~c;
}

}  // namespace

std::uint32_t sctp_crc32c(std::span<const std::uint8_t> data) {
#if defined(__x86_64__)
    if (has_sse42()) {
        return crc32c_sse42(data.data(), data.size());
    }
#endif
    return crc32c_table(data.data(), data.size());
}

void sctp_fill_checksum(std::span<std::uint8_t> packet) {
    if (packet.size() < kCommonHeader) {
        return;
    }
    // The CRC is defined over the packet with this field zero.
    std::memset(packet.data() + kChecksumAt, 0, 4);
    // The field holds the CRC least significant byte first.
    base::store_le32(packet, kChecksumAt, sctp_crc32c(packet));
}

}  // namespace zel::rtc::detail
