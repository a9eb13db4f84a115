#include "zel/url/redact.hpp"

namespace zel::url {
namespace {

constexpr std::string_view kMask = "[REDIGIDO]";

// The parser drops these anywhere in the text, so they never end a part.
bool is_dropped(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

std::string redact(std::string_view text, bool refused) {
    std::string out;
    std::size_t i = 0;
    // The authority follows "scheme:" and any run of slashes (backslashes
    // count for the special schemes, and none at all is read as an
    // authority too: "https:u:p@h").
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        i = colon + 1;
        while (i < text.size() && (text[i] == '/' || text[i] == '\\' || is_dropped(text[i])))
            ++i;
        std::size_t end = i;
        std::size_t at = std::string_view::npos;
        for (; end < text.size(); ++end) {
            const char c = text[end];
            if (c == '/' || c == '\\' || c == '?' || c == '#')
                break;
            if (c == '@')
                at = end;
        }
        if (refused) {
            const auto last = text.rfind('@');
            if (last != std::string_view::npos && last >= i)
                at = last;
        }
        out.append(text.substr(0, i));
        if (at != std::string_view::npos) {
            out.append(kMask);
            i = at;
        }
    }
    // The rest: the host and path as they stand, the query and the
    // fragment masked.
    for (; i < text.size(); ++i) {
        const char c = text[i];
        out.push_back(c);
        if (c == '?' || c == '#') {
            out.append(kMask);
            const auto next = c == '?' ? text.find('#', i + 1) : std::string_view::npos;
            if (next == std::string_view::npos)
                return out;
            i = next - 1;
        }
    }
    return out;
}

}  // namespace

std::string redacted_url_text(std::string_view text) {
    return redact(text, false);
}

std::string redacted_refused_url_text(std::string_view text) {
    return redact(text, true);
}

}  // namespace zel::url
