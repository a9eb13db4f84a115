#pragma once
// Diagnostics of the JSON reader: one text for the first fault met, with the
// place where the reader stood when it was met.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zel::json {

// Lines count from 1; the column counts the bytes read on that line, up to
// and including the last byte looked at (0 when none was).
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// Faults of the text itself.
enum class Syntax {
    EofWhileParsingValue,
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    ExpectedValue,
    ExpectedIdent,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    KeyMustBeAString,
    TrailingComma,
    TrailingCharacters,
    InvalidNumber,
    NumberOutOfRange,
    InvalidEscape,
    InvalidUnicodeCodePoint,
    LoneLeadingSurrogateInHexEscape,
    UnexpectedEndOfHexEscape,
    ControlCharacterWhileParsingString,
    RecursionLimitExceeded,
};

std::string_view to_text(Syntax code);

// One diagnostic. A fault met while the text is read carries its position;
// one found in a buffered value, or by a rule on a finished record, has none.
struct [[nodiscard]] Error {
    std::string message;
    std::optional<Position> position;
    friend bool operator==(const Error&, const Error&) = default;
};

// The message, then " at line {line} column {column}" when it has a position.
std::string to_text(const Error& error);

// The member and value texts, for readers that check members themselves.
// An Error with one of these and no position, returned from a read_object
// callback before the member's value was read, is placed at the name.
std::string unknown_field(std::string_view name, std::span<const std::string_view> declared);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string unknown_variant(std::string_view value, std::span<const std::string_view> declared);

// {declared}: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string declared_list(std::span<const std::string_view> names);

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

}  // namespace zel::json
