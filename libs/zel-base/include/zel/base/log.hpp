#pragma once
// The process-wide log output: one line per event on standard error,
//   2026-03-01T08:05:09.000123Z  INFO message name="text" count=3
// INFO, WARN and ERROR pass; DEBUG and TRACE are dropped. The target is
// carried for the caller's sake but not written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace zel::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// A text recorded as text: written quoted and escaped.
struct Text {
    std::string_view value;
};
// A value recorded by its display form: written as it stands, its control
// characters escaped (as in the message).
struct Display {
    std::string_view value;
};

struct Field {
    std::string_view name;
    std::variant<Text, Display, std::int64_t, std::uint64_t, bool> value;

    Field(std::string_view n, Text v) : name(n), value(v) {}
    Field(std::string_view n, Display v) : name(n), value(v) {}
    Field(std::string_view n, std::string_view v) : name(n), value(Text{v}) {}
    Field(std::string_view n, const char* v) : name(n), value(Text{v}) {}
    Field(std::string_view n, const std::string& v) : name(n), value(Text{v}) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
    Field(std::string_view n, I v) : name(n), value(static_cast<std::int64_t>(v)) {}
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
    Field(std::string_view n, I v) : name(n), value(static_cast<std::uint64_t>(v)) {}
};

using Fields = std::initializer_list<Field>;

// Where formatted lines go. The default writes to standard error and
// ignores write errors (a service has no usable standard error).
using Sink = std::function<void(std::string_view line)>;

// Installs the global output; false when one is already installed.
[[nodiscard]] bool install_global_output();

// Replaces the sink (tests); an empty sink restores standard error.
void set_sink_for_testing(Sink sink);

bool enabled(Level level);

// Formats one line, line feed included.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view message, Fields fields);

void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Trace, target, message, fields);
}

}  // namespace zel::log
