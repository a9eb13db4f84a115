#pragma once
// SHA-256 of packages and executables, through OpenSSL: it uses the
// processor's SHA extensions, several times faster than the portable code on
// a 512 MiB file.

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include "zel/identity/signed_types.hpp"

namespace zel::update {

class Sha256 {
  public:
    Sha256();
    void update(std::span<const std::uint8_t> data);
    identity::Bytes32 finish();

  private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// What a read of a file gave: its digest and how many bytes went in.
struct ReadDigest {
    identity::Bytes32 sha256{};
    std::uint64_t size = 0;
};

// The content of the open file `fd`, read from its start in chunks whatever
// its offset. Reading stops once more than `limit` bytes came (a file that
// grew while it was read): `size` then exceeds `limit` and the digest is of
// no use.
[[nodiscard]] std::expected<ReadDigest, std::error_code> sha256_of_fd(
    int fd, std::uint64_t limit = UINT64_MAX);

}  // namespace zel::update
