/*
 * Seals byte blobs with XChaCha20-Poly1305 under a random master key that lives in a file of the
 * current account. Sealing loads that key, creating it on first use, and writes magic, nonce,
 * ciphertext and tag into one buffer; opening checks the magic and the size, loads the same key
 * and verifies the tag. The key is read from the file anew on each call and is not kept in the
 * object. Losing or replacing the key file makes every blob sealed under it unreadable.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "zel/base/atomic_file.hpp"
#include "zel/base/os_error.hpp"
#include "zel/base/try.hpp"
#include "zel/base/unique_fd.hpp"
#include "zel/crypto/random.hpp"
#include "zel/platform/data_protection.hpp"
#include "zel/platform/private_dir.hpp"

namespace zel::platform {
namespace {

// Starts each blob and is also passed as associated data, so the tag covers it. Changing it makes
// existing blobs fail to open.
constexpr std::string_view kMagic = "KDP1";
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The system's code for data that does not open under this account.
constexpr int kInvalidDataCode = 13;

ProtectionError os_error(int code) { return {base::os_error_text(code)}; }

// One answer for a short blob, a wrong magic, a missing key and a failed tag, so the caller cannot
// tell them apart by the text.
ProtectionError invalid_data() {
    return {"Os dados são inválidos. (os error " + std::to_string(kInvalidDataCode) + ")"};
}

// Zeroes itself on every path out.
struct MasterKey {
    crypto::SecureArray<kKeySize> key;
    unsigned char* data() { return key.data(); }
};


// sodium_init returns 0 at first and 1 when already done, so only a negative value is a failure.
// The static runs it once and keeps the outcome for the life of the process.
bool ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::expected<void, ProtectionError> fill_random(unsigned char* out, std::size_t n) {
    if (!crypto::fill_random(std::span<std::uint8_t>(out, n))) return std::unexpected(os_error(EIO));
    return {};
}

// Loops because read may return fewer bytes than asked for; an end of file before n bytes counts
// as invalid data.
std::expected<void, ProtectionError> read_exact(int fd, unsigned char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, out, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (got == 0) return std::unexpected(invalid_data());
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<void, ProtectionError> write_all(int fd, const unsigned char* p, std::size_t n) {
    // An error code of 0 becomes EIO, so that the message does not describe a success.
    if (auto put = base::write_all(fd, {p, n}); !put)
        return std::unexpected(os_error(put.error() != 0 ? put.error() : EIO));
    return {};
}

// Reads the key file; a file another account could read or that belongs to
// someone else is not trusted as this account's key.
std::expected<bool, ProtectionError> read_key(const std::filesystem::path& path, MasterKey& key) {
    // O_NONBLOCK: a FIFO planted at the key's place must not hang the open.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only a missing file reads as "no key yet". Any other failure is an error, which keeps
        // load_key from making a new key then.
        if (errno == ENOENT) return false;
        return std::unexpected(os_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    // Checked on the open descriptor, so the file examined is the file read. Mode 0600 passes;
    // 0640 fails because 0640 & 077 is 040.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(kKeySize)) {
        return std::unexpected(os_error(EACCES));
    }
    if (auto r = read_exact(fd.get(), key.data(), kKeySize); !r) {
        return std::unexpected(r.error());
    }
    return true;
}

// Writes the key to a temporary file beside the target and then links it into place, so a reader
// of the final name never sees a half-written key.
std::expected<void, ProtectionError> create_key(const std::filesystem::path& path) {
    const auto dir = path.parent_path();
    if (!dir.empty()) {
        if (const auto ec = create_private_directories(dir)) {
            return std::unexpected(os_error(ec.value()));
        }
    }
    MasterKey key;
    if (auto r = fill_random(key.data(), kKeySize); !r) return r;
    const std::filesystem::path tmp = path.string() + ".new." + std::to_string(::getpid());
    {
        base::UniqueFd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return std::unexpected(os_error(errno));
        // The umask may have taken bits from the mode asked for.
        std::expected<void, ProtectionError> r;
        // The mode is settled before any key byte is written, and each later step runs only if the
        // ones before it succeeded.
        if (::fchmod(fd.get(), 0600) != 0) r = std::unexpected(os_error(errno));
        if (r) r = write_all(fd.get(), key.data(), kKeySize);
        // Flushed before the link below, so the final name is not given to contents still waiting
        // to reach the disk.
        if (r && ::fsync(fd.get()) != 0) r = std::unexpected(os_error(errno));
        if (!r) {
            ::unlink(tmp.c_str());
            return r;
        }
    }
    // link() never replaces: when two processes race, the first key wins
    // and both use it.
    const int linked = ::link(tmp.c_str(), path.c_str());
    // Saved at once, since unlink may overwrite errno.
    const int link_errno = errno;
    ::unlink(tmp.c_str());
    // EEXIST is a success here: another process published its key first, and the one made here is
    // dropped.
    if (linked != 0 && link_errno != EEXIST) return std::unexpected(os_error(link_errno));
    return {};
}

std::expected<void, ProtectionError> load_key(const std::filesystem::path& path, bool create,
                                              MasterKey& key) {
    auto found = read_key(path, key);
    if (!found) return std::unexpected(found.error());
    if (*found) return {};
    if (!create) return std::unexpected(invalid_data());
    if (auto r = create_key(path); !r) return r;
    // Read back instead of using the bytes just generated, because the key in place may be the one
    // of another process.
    found = read_key(path, key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(os_error(ENOENT));
    return {};
}

}  // namespace

// A relative XDG_DATA_HOME is ignored. With it unset and HOME=/home/u, the base folder is
// /home/u/.local/share.
std::filesystem::path default_protection_key_file() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        base = "/root/.local/share";
    }
    return base / "kesto" / "protection.key";
}

std::string_view protection_mechanism() {
    return "arquivo selado sob chave mestra da conta (Linux)";
}

DataProtection DataProtection::for_current_account() {
    return DataProtection(default_protection_key_file());
}

DataProtection::DataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

std::expected<std::vector<std::uint8_t>, ProtectionError> DataProtection::protect(
    std::span<const std::uint8_t> plain) const {
    if (!ensure_sodium()) return std::unexpected(os_error(EIO));
    MasterKey key;
    ZEL_TRY_VOID(load_key(key_file_, true, key));

    // The blob is 4 + 24 + 16 = 44 bytes longer than the input: 10 bytes give 54, and an empty
    // input gives 44.
    std::vector<std::uint8_t> blob(kMagic.size() + kNonceSize + plain.size() + kTagSize);
    std::memcpy(blob.data(), kMagic.data(), kMagic.size());
    unsigned char* nonce = blob.data() + kMagic.size();
    // A fresh nonce for each call; repeating one under the same key would break the cipher's
    // secrecy. At 24 bytes, random choice makes a repeat negligible.
    ZEL_TRY_VOID(fill_random(nonce, kNonceSize));
    unsigned long long out_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceSize, &out_len, plain.data(), plain.size(),
        reinterpret_cast<const unsigned char*>(kMagic.data()), kMagic.size(), nullptr, nonce,
        key.data());
    return blob;
}

std::expected<crypto::SecureBytes, ProtectionError> DataProtection::unprotect(
    std::span<const std::uint8_t> blob) const {
    if (!ensure_sodium()) return std::unexpected(os_error(EIO));
    const std::size_t overhead = kMagic.size() + kNonceSize + kTagSize;
    // The size check must come first: it keeps memcmp within the blob and the subtractions below
    // from wrapping around.
    if (blob.size() < overhead ||
        std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) {
        return std::unexpected(invalid_data());
    }
    MasterKey key;
    // Unprotecting never makes a key: without one, nothing of this account
    // was ever protected.
    ZEL_TRY_VOID(load_key(key_file_, false, key));

    const unsigned char* nonce = blob.data() + kMagic.size();
    const unsigned char* sealed = nonce + kNonceSize;
    const std::size_t sealed_len = blob.size() - kMagic.size() - kNonceSize;
    // For a blob of 54 bytes, sealed_len is 26 and the plain text takes 10.
    crypto::SecureBytes plain(sealed_len - kTagSize);
    unsigned long long plain_len = 0;
    // Fails when the magic, nonce, ciphertext or tag was altered, or when the blob was sealed
    // under another key. No plain text is returned then.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &plain_len, nullptr, sealed, sealed_len,
            reinterpret_cast<const unsigned char*>(kMagic.data()), kMagic.size(), nonce,
            key.data()) != 0) {
        return std::unexpected(invalid_data());
    }
    return plain;
}

}  // namespace zel::platform
