#pragma once
// The system's name resolution of one host, so that no call ever waits on
// another's lookup. An IP address or `localhost` is answered at once, with
// no lookup. Any other name is looked up by a process of its own (the C
// library's `getent`, which asks the resolver as getaddrinfo does: the hosts
// file, the name servers, nsswitch's order): a resolver that never answers
// then holds no thread of ours, and a call that ends first (its deadline,
// its cancel, or the context going away) kills the process and drops what
// it would have said. Every lookup runs beside the others, up to
// kMaxNameLookups at once.
//
// The awaiting coroutine's executor must be a strand (or a context run by
// one thread): the lookup's own completions run on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace zel::base {

inline constexpr std::size_t kMaxNameLookups = 32;

enum class NameLookupErrorKind : std::uint8_t {
    NotFound,   // the resolver gave no address for the name
    Failed,     // no lookup could be run, or it ended in an error
    Timeout,    // the deadline came first
    Cancelled,  // the awaiting coroutine was cancelled first
};

struct [[nodiscard]] NameLookupError {
    NameLookupErrorKind kind = NameLookupErrorKind::Failed;
    std::string text;  // Portuguese, names no host
};

[[nodiscard]] std::string to_text(const NameLookupError& error);

// The addresses known without a lookup: an IPv4 or IPv6 literal (brackets
// allowed), or `localhost` (any case, a final dot allowed) as 127.0.0.1
// and ::1.
[[nodiscard]] std::optional<std::vector<boost::asio::ip::address>> known_addresses(
    std::string_view host);

// The host's addresses in the resolver's order, each once.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::vector<boost::asio::ip::address>, NameLookupError>>
lookup_name(std::string host, std::chrono::steady_clock::time_point deadline =
                                  std::chrono::steady_clock::time_point::max());

// Lookups whose process has not been reaped yet.
[[nodiscard]] std::size_t name_lookups_running();

// Kills the process of every lookup still running, for a process about to
// end without unwinding (its calls then never end). Safe in a signal
// handler.
void end_name_lookups() noexcept;

}  // namespace zel::base
