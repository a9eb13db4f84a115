#pragma once
// Questions to the local user on the terminal.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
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

// The terminal the question is laid out for, and the labels' width: the
// value's rows all start in the column after "Operador : ".
inline constexpr std::size_t kConsoleColumns = 80;
inline constexpr std::size_t kConsoleLabelColumns = 11;

// The operator's name, e-mail or company as the question shows it: escaped
// as every view shows it, whole up to three rows under its label, else cut
// at the end with "…" and the count of the characters left out ("(+57
// caracteres)"); an e-mail keeps its domain.
inline constexpr std::size_t kConsentValueRows = 3;
inline constexpr std::size_t kConsentValueChars =
    kConsentValueRows * (kConsoleColumns - kConsoleLabelColumns);
std::string console_consent_value(std::string_view text, bool keep_domain);

// The requested names as the question lists them: each once, the names the
// host acts on first, then the others as far as the list stays within its
// rows, the rest counted ("+23").
inline constexpr std::string_view kConsentPermissionsLabel = "Permissões solicitadas: ";
inline constexpr std::size_t kConsentPermissionRows = 3;
std::string console_permissions(std::span<const std::string> permissions);
std::optional<std::vector<std::string>> consent_from_answer(const ConsentQuestion& request,
                                                            std::string_view answer);

}  // namespace kesto::host
