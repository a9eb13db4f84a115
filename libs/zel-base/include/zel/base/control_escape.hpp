#pragma once
// The one escaping rule for text that comes from outside (the helper, an
// operator, a server, a file) wherever it is logged or printed: a character
// that a log line or a terminal would not show as itself becomes an escape;
// every other character stays as it is. Nothing raw reaches a line: no line
// feed to forge a line, no ESC or BEL to drive a terminal.

#include <string>
#include <string_view>

namespace zel::base {

// Whether `cp` is shown as an escape: C0 and C1 controls and DEL, format
// characters (bidirectional overrides among them), separators other than
// the plain space, surrogates, private use, unassigned code points, and
// characters that extend a grapheme (they would join what stands before).
bool needs_escape(char32_t cp);

// Appends `cp` as it stands or as its escape: \n \r \t \0, else \u{hex}.
void append_escaped_char(std::string& out, char32_t cp);

// The text with every character that needs it escaped; malformed UTF-8
// shows as U+FFFD. The result holds no such character, so escaping it again
// changes nothing.
std::string escape_controls(std::string_view text);
void append_escaped_controls(std::string& out, std::string_view text);

// Whether `cp` is blank: white space (line breaks and tabs among it), the
// characters that draw nothing where they are not supported (zero-width
// spaces and joiners, bidirectional marks, the Hangul fillers, variation
// selectors, tags) and the blank braille pattern.
bool is_blank(char32_t cp);

// A text from outside as the person reads it, on a screen or at the console
// prompt: escaped as `escape_controls` does, and each run of blank
// characters shown once, so that no run of them can push what follows out
// of sight. A blank that the escaper leaves as it is shows as a space, any
// other as its escape; a run shows each of these forms once, in the order
// first met, so a run of spaces is one space. Logs and stored files keep
// the text whole through `escape_controls`. Showing again changes nothing.
std::string escape_for_display(std::string_view text);

}  // namespace zel::base
