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

std::expected<identity::Bytes32, std::error_code> sha256_of_fd(int fd) {
    constexpr std::size_t kChunk = 1 << 20;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
    Sha256 digest;
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.get(), kChunk, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(last_error());
        if (n == 0)
            return digest.finish();
        at += n;
        digest.update({buffer.get(), static_cast<std::size_t>(n)});
    }
}

}  // namespace zel::update
