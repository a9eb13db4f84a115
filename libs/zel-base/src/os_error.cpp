#include "zel/base/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace zel::base {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, code);
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

std::string hresult_text(std::string_view description, std::uint32_t code) {
    const auto end = description.find_last_not_of(" \t\r\n\v\f");
    description =
        end == std::string_view::npos ? std::string_view{} : description.substr(0, end + 1);
    if (description.empty())
        return fmt::format("HRESULT(0x{:X})", code);
    return fmt::format("{} (HRESULT(0x{:X}))", description, code);
}

}  // namespace zel::base
