#pragma once
// What a catch-all says about what it caught. A thread body or a task that
// must not end the process still leaves a line saying why it stopped.

#include <exception>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zel::base {

// The exception's what(), escaped as outside text (it may carry a peer's or
// a library's words), or "exceção desconhecida" for one that is no
// std::exception. Empty `error`: the same unknown text.
std::string exception_text(const std::exception_ptr& error) noexcept;

// Logs "<what> terminou com exceção: <text>" at error level under `target`.
// Never throws: it is called from the catch-all of a thread entry.
void log_escaped_exception(std::string_view target, std::string_view what,
                           const std::exception_ptr& error) noexcept;

// Runs `body` (with `stop` when it takes one) and logs what escapes it as
// "<what> terminou com exceção: ..." under `target`.
template <class F>
void run_logged(std::string_view target, std::string_view what, F& body,
                std::stop_token stop = {}) noexcept {
    try {
        if constexpr (std::is_invocable_v<F&, std::stop_token>)
            body(std::move(stop));
        else
            body();
    } catch (...) {
        log_escaped_exception(target, what, std::current_exception());
    }
}

}  // namespace zel::base
