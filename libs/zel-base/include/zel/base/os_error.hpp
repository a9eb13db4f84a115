#pragma once
// The operating system's text of an error, as every "{}: {}" message of
// file and system work shows it: "No such file or directory (os error 2)".

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace zel::base {

std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

// A failed system call's HRESULT with the system's description of it:
// "Acesso perdido (HRESULT(0x887A0026))"; trailing white space of the
// description is dropped, and without one the text is "HRESULT(0x887A0026)".
std::string hresult_text(std::string_view description, std::uint32_t code);

}  // namespace zel::base
