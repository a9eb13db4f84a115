#include "console/prompt.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <iostream>

#include "zel/base/control_escape.hpp"
#include "zel/base/utf8.hpp"

namespace kesto::host {
std::string normalize_console_answer(const std::string& line) {
    if (!zel::base::is_valid_utf8(line))
        return {};
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && u_isUWhiteSpace(text.char32At(start))) {
        start = text.moveIndex32(start, 1);
    }
    while (end > start) {
        const int32_t prev = text.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(text.char32At(prev)))
            break;
        end = prev;
    }
    icu::UnicodeString trimmed(text, start, end - start);
    trimmed.toLower(icu::Locale::getRoot());
    std::string out;
    trimmed.toUTF8String(out);
    return out;
}

std::string console_prompt_line(std::string_view prompt, std::istream& in, std::ostream& out) {
    out << prompt;
    out.flush();
    std::string line;
    if (!std::getline(in, line)) {
        in.clear();
        return {};
    }
    return normalize_console_answer(line);
}

std::string console_prompt_line(std::string_view prompt) {
    return console_prompt_line(prompt, std::cin, std::cout);
}

namespace {

// The terminal columns a shown text takes: one a code point.
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string console_consent_value(std::string_view text, bool keep_domain) {
    const std::string shown = zel::base::escape_for_display(text);
    if (columns(shown) <= kConsentValueChars)
        return shown;
    // Cut at the end, never inside an escape, and say how many characters
    // are left out (an escape counting as one); an e-mail keeps its domain
    // where the domain is short enough to.
    std::string head = shown;
    std::string domain;
    if (keep_domain) {
        const std::size_t sign = shown.rfind('@');
        if (sign != std::string::npos && sign > 0 &&
            columns(std::string_view(shown).substr(sign)) <= kConsentValueChars / 2) {
            head = shown.substr(0, sign);
            domain = shown.substr(sign);
        }
    }
    const std::vector<std::size_t> starts = zel::base::escaped_char_starts(head);
    // The note's digits never outgrow those of the whole count.
    const std::size_t note = columns("… (+" + std::to_string(starts.size()) + " caracteres)");
    const std::size_t room = kConsentValueChars - columns(domain) - note;
    std::size_t kept = 0;
    for (std::size_t used = 0; kept < starts.size(); ++kept) {
        const std::size_t end = kept + 1 < starts.size() ? starts[kept + 1] : head.size();
        used += columns(std::string_view(head).substr(starts[kept], end - starts[kept]));
        if (used > room)
            break;
    }
    // Never whole: the head and the domain together are past the bound.
    return head.substr(0, kept < starts.size() ? starts[kept] : head.size()) + "…" + domain +
           " (+" + std::to_string(starts.size() - kept) + " caracteres)";
}

void print_consent_request(const ConsentQuestion& request, std::ostream& out) {
    // Every field is the operator's or the server's: shown as the windows
    // show it, escaped and each run of blanks once, so that no control
    // sequence can rewrite the question and no run of spaces can push a
    // qualifier past the terminal's edge; and whole up to a bound, so that
    // no text pushes the rest of the question out of sight.
    using zel::base::escape_for_display;
    std::string joined;
    for (const auto& p : request.permissions) {
        if (!joined.empty())
            joined += ", ";
        joined += escape_for_display(p);
    }
    out << "\n"
        << "=== Pedido de acesso remoto a este computador ===\n"
        << "Operador : " << console_consent_value(request.name, false) << "\n"
        << "E-mail   : " << console_consent_value(request.email, true) << "\n"
        << "Empresa  : " << console_consent_value(request.company, false) << "\n"
        << "Permissões solicitadas: " << joined << "\n";
    if (request.unattended_requested) {
        out << "(acesso não supervisionado pedido; a política deste computador exige o seu "
               "aceite)\n";
    }
}

std::optional<std::vector<std::string>> consent_from_answer(const ConsentQuestion& request,
                                                            std::string_view answer) {
    if (answer == "s" || answer == "sim")
        return request.permissions;
    if (answer == "v")
        return std::vector<std::string>{"view"};
    return std::nullopt;
}

std::optional<std::vector<std::string>> console_consent_prompt(const ConsentQuestion& request,
                                                               std::istream& in,
                                                               std::ostream& out) {
    print_consent_request(request, out);
    return consent_from_answer(request, console_prompt_line(kConsentQuestion, in, out));
}

std::optional<std::vector<std::string>> console_consent_prompt(const ConsentQuestion& request) {
    return console_consent_prompt(request, std::cin, std::cout);
}

}  // namespace kesto::host
