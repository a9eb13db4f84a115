#pragma once
// The program's front: the runtime, the main body and the exit status.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "command_line.hpp"

namespace kesto::host {

// The outcome of one mode: success, or the text printed after "erro: ".
using ModeResult = std::expected<void, std::string>;

// Builds the runtime, runs the main body on it and gives the exit status.
int host_main(int argc, const char* const* argv);

// Installs the log output, parses the arguments and runs one mode:
// 0 on success, 1 when the mode fails, 2 on a command-line error. The body
// runs on a strand of its own; `pool` is the runtime's bare executor, for
// the service's tasks (each of them takes a strand of its own there).
boost::asio::awaitable<int> host_main_body(int argc, const char* const* argv,
                                           boost::asio::any_io_executor pool);

boost::asio::awaitable<ModeResult> run_mode(const CommandLine& cl,
                                            boost::asio::any_io_executor pool);

}  // namespace kesto::host
