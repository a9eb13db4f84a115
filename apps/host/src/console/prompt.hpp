#pragma once
// Questions to the local user on the terminal.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::host {

// Prints `prompt` without a line feed, flushes, reads one line and gives it
// trimmed of white space at both ends and lower-cased. Errors and the end
// of input read as an empty line.
std::string console_prompt_line(std::string_view prompt, std::istream& in, std::ostream& out);
std::string console_prompt_line(std::string_view prompt);

// A typed line as the prompts read it: trimmed at both ends, lower-cased;
// text that is not UTF-8 reads as empty.
std::string normalize_console_answer(const std::string& line);

// What the consent question shows of the operator's request.
struct ConsentQuestion {
    std::string name;
    std::string email;
    std::string company;
    std::vector<std::string> permissions;
    bool unattended_requested = false;
};

// The granted permission names, or none for a refusal.
std::optional<std::vector<std::string>> console_consent_prompt(const ConsentQuestion& request,
                                                               std::istream& in, std::ostream& out);
std::optional<std::vector<std::string>> console_consent_prompt(const ConsentQuestion& request);

// The pieces of the prompt, for a reader that must stop on request.
inline constexpr std::string_view kConsentQuestion =
    "Permitir? [s] tudo / [v] só visualizar / [N] recusar: ";
void print_consent_request(const ConsentQuestion& request, std::ostream& out);

// The operator's name, e-mail or company as the question shows it: escaped
// as every view shows it, whole up to three lines of an 80-column terminal
// after the label, else cut at the end with "…" and the count of what is
// left out ("(+57 caracteres)"); an e-mail keeps its domain.
inline constexpr std::size_t kConsentValueChars = 3 * 80 - 11;
std::string console_consent_value(std::string_view text, bool keep_domain);
std::optional<std::vector<std::string>> consent_from_answer(const ConsentQuestion& request,
                                                            std::string_view answer);

}  // namespace kesto::host
