#pragma once
// SRTP and SRTCP over libsrtp2: one context for what we send and one for
// what we receive, keyed from the DTLS exporter.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "zel/rtc/dtls.hpp"
#include "zel/rtc/error.hpp"

namespace zel::rtc {

// Room protect needs beyond the packet: the tag and the SRTCP index.
inline constexpr std::size_t kSrtpMaxTrailer = 144;

class SrtpSession {
  public:
    [[nodiscard]] static std::expected<SrtpSession, Error> create(const SrtpKeys& keys,
                                                    std::size_t replay_window = 1024);
    SrtpSession(SrtpSession&&) noexcept;
    SrtpSession& operator=(SrtpSession&&) noexcept;
    ~SrtpSession();

    // In place; the vector grows by the authentication tag (and index).
    // protect_rtp may protect a sequence number again (retransmissions).
    [[nodiscard]] std::expected<void, Error> protect_rtp(std::vector<std::uint8_t>& packet);
    std::expected<void, Error> protect_rtcp(std::vector<std::uint8_t>& packet);
    // In place; false when the packet fails authentication or is a replay
    // (it is then to be dropped).
    [[nodiscard]] bool unprotect_rtp(std::vector<std::uint8_t>& packet);
    [[nodiscard]] bool unprotect_rtcp(std::vector<std::uint8_t>& packet);

    SrtpProfile profile() const { return profile_; }

  private:
    SrtpSession() = default;
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
    SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
};

}  // namespace zel::rtc
