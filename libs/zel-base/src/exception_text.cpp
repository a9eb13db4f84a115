#include "zel/base/exception_text.hpp"

#include <fmt/format.h>

#include "zel/base/control_escape.hpp"
#include "zel/base/log.hpp"

namespace zel::base {

namespace {
constexpr std::string_view kUnknown = "exceção desconhecida";
}  // namespace

std::string exception_text(const std::exception_ptr& error) noexcept {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        try {
            return escape_controls(e.what());
        } catch (...) {
            // No memory to escape it: the unknown text below.
        }
    } catch (...) {
    }
    try {
        return std::string(kUnknown);
    } catch (...) {
        return {};
    }
}

void log_escaped_exception(std::string_view target, std::string_view what,
                           const std::exception_ptr& error) noexcept {
    try {
        log::error(target, fmt::format("{} terminou com exceção: {}", what, exception_text(error)));
    } catch (...) {
        // Out of memory for the line: the line is lost, the thread goes on ending.
    }
}

}  // namespace zel::base
