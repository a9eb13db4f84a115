/*
 * Turns the ways a capture can fail into one error value with a coarse kind and a readable text.
 * Platform result codes enter through capture_error_from_hresult, which picks the kind and keeps
 * the platform's text as the message. The kind then steers control elsewhere:
 * AutoCapturer::from_fallback swallows some kinds and passes on the rest.
 */
#include "zel/capture/capture_error.hpp"

#include <fmt/format.h>

namespace zel::capture {

// There is no default label, so a value outside the enum also leaves the switch and reads "Other".
std::string_view kind_name(CaptureErrorKind kind) {
    switch (kind) {
        case CaptureErrorKind::Unsupported:
            return "Unsupported";
        case CaptureErrorKind::AccessLost:
            return "AccessLost";
        case CaptureErrorKind::NotCurrentlyAvailable:
            return "NotCurrentlyAvailable";
        case CaptureErrorKind::AccessDenied:
            return "AccessDenied";
        case CaptureErrorKind::Other:
            break;
    }
    return "Other";
}

// capture_kind is consulted for the Capture variant; the other two variants have a fixed kind.
CaptureErrorKind CaptureError::kind() const {
    switch (variant) {
        case Variant::PlatformUnsupported:
            return CaptureErrorKind::Unsupported;
        case Variant::Windows:
            return CaptureErrorKind::Other;
        case Variant::Capture:
            break;
    }
    return capture_kind;
}

std::string to_text(const CaptureError& error) {
    switch (error.variant) {
        case CaptureError::Variant::PlatformUnsupported:
            return "captura só é suportada no Windows";
        case CaptureError::Variant::Windows:
            return fmt::format("erro do Windows: {}", error.message);
        case CaptureError::Variant::Capture:
            break;
    }
    return fmt::format("captura ({}): {}", kind_name(error.capture_kind), error.message);
}

CaptureError capture_error_from_hresult(const platform::SystemError& error) {
    namespace hr = platform::hresult;
    CaptureErrorKind kind = CaptureErrorKind::Other;
    switch (error.code) {
        case hr::dxgi_unsupported:
            kind = CaptureErrorKind::Unsupported;
            break;
        // A removed or reset device shares the kind of lost access, though
        // DxgiCapturer::next_frame repairs just the raw dxgi_access_lost code in place.
        case hr::dxgi_device_removed:
        case hr::dxgi_device_reset:
        case hr::dxgi_access_lost:
            kind = CaptureErrorKind::AccessLost;
            break;
        case hr::dxgi_not_currently_available:
        case hr::dxgi_session_disconnected:
            kind = CaptureErrorKind::NotCurrentlyAvailable;
            break;
        case hr::dxgi_access_denied:
        case hr::e_accessdenied:
            kind = CaptureErrorKind::AccessDenied;
            break;
        // Codes without a case keep Other, including hr::ok, which callers pass when a call
        // succeeded but gave no object.
        default:
            break;
    }
    return CaptureError::capture(kind, platform::to_text(error));
}

}  // namespace zel::capture
