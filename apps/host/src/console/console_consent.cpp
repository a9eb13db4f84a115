#include "console/console_consent.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "console/prompt.hpp"

namespace kesto::host {
namespace {

constexpr int kStopCheckMs = 100;

}  // namespace

bool discard_ready_input(int fd) {
    char buf[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return true;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
    }
}

std::optional<std::string> read_console_line(int fd, std::stop_token stop) {
    std::string line;
    for (;;) {
        if (stop.stop_requested()) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kStopCheckMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::string();
        if (ready == 0) continue;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string();
        if (c == '\n') return line;
        line.push_back(c);
    }
}

std::optional<std::vector<std::string>> ConsoleConsent::ask(
    const zel::agent_core::ConsentRequest& request, std::stop_token stop) {
    std::ostream& out = out_ ? *out_ : std::cout;
    const ConsentQuestion question{request.name, request.email, request.company,
                                   request.permissions, request.unattended_requested};
    // Before the question is shown: an answer typed ahead is no answer.
    const bool open = discard_ready_input(in_fd_);
    print_consent_request(question, out);
    out << kConsentQuestion;
    out.flush();
    if (!open) return std::nullopt;
    const auto line = read_console_line(in_fd_, stop);
    if (!line) return std::nullopt;  // the session stopped waiting
    return consent_from_answer(question, normalize_console_answer(*line));
}

}  // namespace kesto::host
