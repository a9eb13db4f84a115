#pragma once
// The one escaping rule for text that comes from outside (the helper, an
// operator, a server, a file) wherever it is logged or printed: a character
// that a log line or a terminal would not show as itself becomes an escape;
// every other character stays as it is. Nothing raw reaches a line: no line
// feed to forge a line, no ESC or BEL to drive a terminal.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zel::base {

// Whether `cp` is shown as an escape: C0 and C1 controls and DEL, format
// characters (bidirectional overrides among them), separators other than
// the plain space, surrogates, private use, unassigned code points,
// characters that extend a grapheme (they would join what stands before),
// and every other blank but the plain space (`is_blank`).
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
// selectors, tags), the blank braille pattern and the object replacement
// character (an empty cell in the code face).
bool is_blank(char32_t cp);

// A text from outside as the person reads it, on a screen or at the console
// prompt: escaped as `escape_controls` does, each run of blank characters
// shown once, so that no run of them can push what follows out of sight,
// and a typed backslash shown as "\\", so that no text can type what reads
// as an escape ("\u{3164}", "\n") of a character it does not hold. The
// plain space shows as itself, any other blank as its escape; a run shows
// each of these forms once, in the order first met, so a run of spaces is
// one space. Logs and stored files keep the text whole through
// `escape_controls`.
std::string escape_for_display(std::string_view text);

// `escape_for_display` with what each shown character stands for: a cut
// between two of them never shows a piece of an escape, and says how many
// characters of the text it leaves out.
struct DisplayText {
    std::string text;
    // Where each shown character (an escape, "\\", or a character as
    // itself) starts in `text`.
    std::vector<std::size_t> starts;
    // The index of the text's code point (a malformed byte counting as one)
    // where what each shown character stands for begins: for a form of a
    // run of blanks, where that form was first met in the run.
    std::vector<std::size_t> sources;
    std::size_t source_chars = 0;  // the text's code points

    // The text's code points that the shown characters from `from` up to
    // `to` stand for; `to` may be `starts.size()`, the end.
    std::size_t source_between(std::size_t from, std::size_t to) const;
};
DisplayText display_form(std::string_view text);

// Where each character of a shown text starts, an escape ("\u{3164}",
// "\n", "\\") counting as one character, so that a text cut between two
// of them never shows a piece of an escape. On a screen's text every
// backslash starts an escape.
std::vector<std::size_t> escaped_char_starts(std::string_view escaped);

}  // namespace zel::base
