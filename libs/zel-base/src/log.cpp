#include "zel/base/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "zel/base/control_escape.hpp"
#include "zel/base/debug_text.hpp"

namespace zel::log {
namespace {

std::atomic<bool> g_installed{false};
std::mutex g_sink_mutex;
Sink g_sink;  // guarded by g_sink_mutex; empty means standard error

void write_stderr(std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // no usable standard error: the line is lost
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "ERROR";
}

void append_time(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(us / 1'000'000);
    auto micros = us % 1'000'000;
    if (micros < 0) {
        micros += 1'000'000;
        secs -= 1;
    }
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   micros);
}

}  // namespace

bool install_global_output() {
    bool expected = false;
    return g_installed.compare_exchange_strong(expected, true);
}

void set_sink_for_testing(Sink sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
    g_installed.store(true);
}

bool enabled(Level level) { return level >= Level::Info; }

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view message, Fields fields) {
    std::string out;
    out.reserve(64 + message.size());
    append_time(out, when);
    out.push_back(' ');
    out += level_text(level);
    out.push_back(' ');
    // Messages and display values carry outside text (a helper's failure,
    // a server's answer): escaped, one event stays one line.
    base::append_escaped_controls(out, message);
    for (const Field& f : fields) {
        out.push_back(' ');
        out += f.name;
        out.push_back('=');
        std::visit(
            [&out](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Text>) {
                    base::append_debug_quoted(out, v.value);
                } else if constexpr (std::is_same_v<V, Display>) {
                    base::append_escaped_controls(out, v.value);
                } else if constexpr (std::is_same_v<V, bool>) {
                    out += v ? "true" : "false";
                } else {
                    fmt::format_to(std::back_inserter(out), "{}", v);
                }
            },
            f.value);
    }
    out.push_back('\n');
    return out;
}

void event(Level level, std::string_view /*target*/, std::string_view message, Fields fields) {
    if (!enabled(level) || !g_installed.load(std::memory_order_acquire)) return;
    std::string line;
    try {
        line = format_line(std::chrono::system_clock::now(), level, message, fields);
    } catch (...) {
        return;  // out of memory: the event is lost, the caller goes on
    }
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) {
        try {
            g_sink(line);
        } catch (...) {
        }
    } else {
        write_stderr(line);
    }
}

}  // namespace zel::log
