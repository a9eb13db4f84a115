#pragma once
// The consent port of the console host: the request on standard output and
// one typed answer from standard input.

#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zel/agent_core/ports.hpp"

namespace kesto::host {

// Drops what is ready to read without waiting; false at the end of input.
bool discard_ready_input(int fd);
// One line from `fd`, or none once `stop` is requested first. The end of
// input (or a read error) gives an empty line.
std::optional<std::string> read_console_line(int fd, std::stop_token stop);

class ConsoleConsent final : public zel::agent_core::ConsentPort {
  public:
    // Standard input and output unless given.
    ConsoleConsent() = default;
    ConsoleConsent(int in_fd, std::ostream& out) : in_fd_(in_fd), out_(&out) {}

    std::optional<std::vector<std::string>> ask(const zel::agent_core::ConsentRequest& request,
                                                std::stop_token stop) override;

  private:
    int in_fd_ = 0;
    std::ostream* out_ = nullptr;
};

}  // namespace kesto::host
