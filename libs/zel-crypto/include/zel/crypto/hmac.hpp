#pragma once
// HMAC-SHA-256 and HMAC-SHA-512 (RFC 2104) with keys of any length.

#include <cstdint>

#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/crypto_auth_hmacsha512.h>

#include "zel/crypto/bytes.hpp"
#include "zel/crypto/digest.hpp"

namespace zel::crypto {

// Incremental HMAC-SHA-256. The state holds key material and is zeroed on
// release.
class HmacSha256 {
  public:
    explicit HmacSha256(ByteView key) noexcept;
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;
    ~HmacSha256();

    HmacSha256& update(ByteView data) noexcept;
    Sha256Digest finish() noexcept;

  private:
    crypto_auth_hmacsha256_state state_;
};

class HmacSha512 {
  public:
    explicit HmacSha512(ByteView key) noexcept;
    HmacSha512(const HmacSha512&) = delete;
    HmacSha512& operator=(const HmacSha512&) = delete;
    ~HmacSha512();

    HmacSha512& update(ByteView data) noexcept;
    Sha512Digest finish() noexcept;

  private:
    crypto_auth_hmacsha512_state state_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data) noexcept;
Sha512Digest hmac_sha512(ByteView key, ByteView data) noexcept;

// Recomputes the tag and compares it in constant time; a tag of another
// length is refused without comparing.
[[nodiscard]] bool hmac_sha256_verify(ByteView key, ByteView data, ByteView tag) noexcept;
[[nodiscard]] bool hmac_sha512_verify(ByteView key, ByteView data, ByteView tag) noexcept;

}  // namespace zel::crypto
