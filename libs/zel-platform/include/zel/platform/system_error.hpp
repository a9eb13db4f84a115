#pragma once
// A failed call of the display layer, as the Windows calls it stands for
// report one: the HRESULT and the system's description of it.

#include <cstdint>
#include <string>

namespace zel::platform {

namespace hresult {
inline constexpr std::uint32_t ok = 0x0;
inline constexpr std::uint32_t e_pointer = 0x80004003;
inline constexpr std::uint32_t e_fail = 0x80004005;
inline constexpr std::uint32_t e_accessdenied = 0x80070005;
inline constexpr std::uint32_t e_outofmemory = 0x8007000E;
inline constexpr std::uint32_t e_invalidarg = 0x80070057;
inline constexpr std::uint32_t dxgi_not_found = 0x887A0002;
inline constexpr std::uint32_t dxgi_unsupported = 0x887A0004;
inline constexpr std::uint32_t dxgi_device_removed = 0x887A0005;
inline constexpr std::uint32_t dxgi_device_reset = 0x887A0007;
inline constexpr std::uint32_t dxgi_not_currently_available = 0x887A0022;
inline constexpr std::uint32_t dxgi_access_lost = 0x887A0026;
inline constexpr std::uint32_t dxgi_wait_timeout = 0x887A0027;
inline constexpr std::uint32_t dxgi_session_disconnected = 0x887A0028;
inline constexpr std::uint32_t dxgi_access_denied = 0x887A002B;
}  // namespace hresult

struct [[nodiscard]] SystemError {
    std::uint32_t code = hresult::e_fail;
    std::string description;
    friend bool operator==(const SystemError&, const SystemError&) = default;
};

// "description (HRESULT(0x887A0026))", or the code part alone.
std::string to_text(const SystemError& error);

}  // namespace zel::platform
