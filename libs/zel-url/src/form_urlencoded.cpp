#include "zel/url/form_urlencoded.hpp"

#include "zel/base/hex.hpp"

namespace zel::url {

void append_form_urlencoded(std::string& out, std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(base::kHexUpper[c >> 4]);
            out.push_back(base::kHexUpper[c & 0x0F]);
        }
    }
}

std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty())
            out.push_back('&');
        append_form_urlencoded(out, name);
        out.push_back('=');
        append_form_urlencoded(out, value);
    }
    return out;
}

}  // namespace zel::url
