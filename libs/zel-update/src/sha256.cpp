#include "sha256.hpp"

#include <unistd.h>

#include <cerrno>

#include "file_io.hpp"

namespace zel::update {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

identity::Bytes32 Sha256::finish() {
    identity::Bytes32 out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return out;
}

std::expected<ReadDigest, std::error_code> sha256_of_fd(int fd, std::uint64_t limit) {
    constexpr std::size_t kChunk = 1 << 20;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
    Sha256 digest;
    ReadDigest out;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.get(), kChunk, static_cast<off_t>(out.size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(last_error());
        if (n == 0)
            break;
        out.size += static_cast<std::uint64_t>(n);
        if (out.size > limit)
            return out;
        digest.update({buffer.get(), static_cast<std::size_t>(n)});
    }
    out.sha256 = digest.finish();
    return out;
}

}  // namespace zel::update
