#pragma once
// The one error of every update operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zel/identity/update.hpp"

namespace zel::update {

enum class UpdateErrorKind : std::uint8_t {
    ManifestRejected,
    Disabled,
    KeyClash,
    ProductOrChannel,
    Rollback,
    NoArtifact,
    PackageRejected,
    Download,
    Io,
    State,
};

// PackageRejected texts.
inline constexpr std::string_view kSizeMismatch = "tamanho diferente do manifesto";
inline constexpr std::string_view kDigestMismatch = "SHA-256 diferente do manifesto";

struct [[nodiscard]] UpdateError {
    UpdateErrorKind kind = UpdateErrorKind::Io;
    std::optional<identity::ManifestError> manifest;  // ManifestRejected
    std::uint64_t seq = 0;                            // Rollback
    std::uint64_t mark = 0;                           // Rollback
    // NoArtifact: the target; PackageRejected, Download, State: the reason;
    // Io: the system's message, with the step in front where there is one.
    std::string text;
    std::error_code io;  // Io

    static UpdateError of(UpdateErrorKind kind) {
        UpdateError e;
        e.kind = kind;
        return e;
    }
    static UpdateError manifest_rejected(identity::ManifestError error) {
        UpdateError e = of(UpdateErrorKind::ManifestRejected);
        e.manifest = std::move(error);
        return e;
    }
    static UpdateError disabled() { return of(UpdateErrorKind::Disabled); }
    static UpdateError key_clash() { return of(UpdateErrorKind::KeyClash); }
    static UpdateError product_or_channel() { return of(UpdateErrorKind::ProductOrChannel); }
    static UpdateError rollback(std::uint64_t seq, std::uint64_t mark) {
        UpdateError e = of(UpdateErrorKind::Rollback);
        e.seq = seq;
        e.mark = mark;
        return e;
    }
    static UpdateError no_artifact(std::string_view target) {
        return with_text(UpdateErrorKind::NoArtifact, target);
    }
    static UpdateError package_rejected(std::string_view reason) {
        return with_text(UpdateErrorKind::PackageRejected, reason);
    }
    static UpdateError download(std::string_view reason) {
        return with_text(UpdateErrorKind::Download, reason);
    }
    static UpdateError state(std::string_view reason) {
        return with_text(UpdateErrorKind::State, reason);
    }
    // "No such file or directory (os error 2)"
    static UpdateError io_error(std::error_code ec);
    // "{step}: {system's message}"
    static UpdateError io_error(std::string_view step, std::error_code ec);

    friend bool operator==(const UpdateError&, const UpdateError&) = default;

  private:
    static UpdateError with_text(UpdateErrorKind kind, std::string_view text) {
        UpdateError e = of(kind);
        e.text = std::string(text);
        return e;
    }
};

// The fixed Portuguese text: what logs and the console show.
std::string to_text(const UpdateError& error);
std::string_view debug_name(UpdateErrorKind kind) noexcept;

}  // namespace zel::update
