#pragma once
// The one error of every capture backend, with the kind that decides whether
// the automatic capturer treats it as transient.

#include <cstdint>
#include <string>
#include <string_view>

#include "zel/platform/system_error.hpp"

namespace zel::capture {

enum class CaptureErrorKind { Unsupported, AccessLost, NotCurrentlyAvailable, AccessDenied, Other };

// "Unsupported", "AccessLost", ...
std::string_view kind_name(CaptureErrorKind kind);

struct [[nodiscard]] CaptureError {
    enum class Variant { PlatformUnsupported, Windows, Capture };

    Variant variant = Variant::Capture;
    CaptureErrorKind capture_kind = CaptureErrorKind::Other;  // Capture only
    std::string message;                                      // Windows and Capture

    static CaptureError platform_unsupported() {
        return {Variant::PlatformUnsupported, CaptureErrorKind::Unsupported, {}};
    }
    static CaptureError windows(std::string text) {
        return {Variant::Windows, CaptureErrorKind::Other, std::move(text)};
    }
    static CaptureError capture(CaptureErrorKind kind, std::string text) {
        return {Variant::Capture, kind, std::move(text)};
    }

    // Unsupported for PlatformUnsupported, Other for Windows, the stored kind
    // for Capture.
    CaptureErrorKind kind() const;

    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// "captura só é suportada no Windows", "erro do Windows: {}", "captura ({}): {}".
std::string to_text(const CaptureError& error);

// A failed system call as Capture: the kind from its HRESULT, the message the
// system error's text.
CaptureError capture_error_from_hresult(const platform::SystemError& error);

}  // namespace zel::capture
