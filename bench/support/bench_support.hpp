// Small pieces the benchmarks share.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace zel::bench {

// CPU time of the whole process (user + system), in seconds.
inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto sec = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// Starts an X server of the given size for the run and points DISPLAY at it.
// `Server` is the X test fixture's type, so that only the benchmarks that use
// it depend on it.
template <class Server>
auto start_display(const char* bench, std::uint16_t width, std::uint16_t height) {
    typename Server::Options o;
    o.width = width;
    o.height = height;
    auto server = Server::start(o);
    if (!server)
        fmt::print(stderr, "{}: {}\n", bench, server.error());
    else
        ::setenv("DISPLAY", (*server)->display().c_str(), 1);
    return server;
}

}  // namespace zel::bench
