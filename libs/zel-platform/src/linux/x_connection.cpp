/*
 * Connects to an X screen and turns XCB's outcomes into values: an owned result, an X error code
 * or a lost connection. The connection owns the screen and extension data it hands out, so those
 * pointers must not be freed or outlive it. Callers send requests on the raw connection and pass
 * the cookies to reply() or check(), or wait for events until a deadline.
 */
#include "x_connection.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace zel::platform::x11 {

std::string to_text(const XFailure& failure) {
    if (failure.connection_lost)
        return "conexão com o servidor X perdida";
    return fmt::format("o servidor X recusou o pedido (erro X {})", failure.error_code);
}

std::expected<std::shared_ptr<Connection>, ConnectError> Connection::open(
    std::optional<std::string> display) {
    if (!display) {
        const char* env = std::getenv("DISPLAY");
        if (env)
            display = env;
    }
    if (!display || display->empty()) {
        return std::unexpected(ConnectError{ConnectError::Kind::NoDisplay,
                                            "DISPLAY não definido: nenhuma tela X para capturar"});
    }
    int screen_number = 0;
    xcb_connection_t* c = nullptr;
    {
        // One connect at a time in the process: libXau's XauFileName, on
        // the way to the authority file, writes a static buffer.
        static std::mutex connecting;
        std::lock_guard lock(connecting);
        c = xcb_connect(display->c_str(), &screen_number);
    }
    if (xcb_connection_has_error(c) != 0) {
        // xcb_connect returns an object even on failure, and it still has to be released.
        xcb_disconnect(c);
        return std::unexpected(
            ConnectError{ConnectError::Kind::Unreachable,
                         fmt::format("não foi possível conectar à tela X {}", *display)});
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // For ":1.2" screen_number is 2, so the iterator advances twice; a server with fewer screens
    // leaves rem at 0.
    for (int i = 0; i < screen_number && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem == 0 || it.data == nullptr) {
        xcb_disconnect(c);
        return std::unexpected(
            ConnectError{ConnectError::Kind::Unreachable,
                         fmt::format("a tela X {} não tem essa tela", *display)});
    }
    return std::shared_ptr<Connection>(new Connection(c, it.data, std::move(*display)));
}

Connection::Connection(xcb_connection_t* c, xcb_screen_t* screen, std::string display)
    : c_(c), screen_(screen), display_(std::move(display)) {}

Connection::~Connection() {
    xcb_disconnect(c_);
}

const xcb_query_extension_reply_t* Connection::extension(xcb_extension_t* ext) const {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c_, ext);
    return data && data->present ? data : nullptr;
}

// Takes ownership of e, so its code is read before the free. No error object means that no answer
// came, which counts as a lost connection.
XFailure Connection::failure(xcb_generic_error_t* e) const {
    XFailure f{e ? e->error_code : std::uint8_t{0}, e == nullptr || broken()};
    std::free(e);
    return f;
}

// The cookie must come from a _checked request; errors of unchecked ones arrive as events instead.
std::expected<void, XFailure> Connection::check(xcb_void_cookie_t cookie) const {
    xcb_generic_error_t* e = xcb_request_check(c_, cookie);
    // xcb_request_check also returns null on a dead connection, so null alone does not prove
    // success.
    if (!e && !broken())
        return {};
    return std::unexpected(failure(e));
}

std::expected<Event, XFailure> Connection::wait_event(
    std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        // Looked at before the socket: events XCB has already buffered do not make the descriptor
        // readable. A queued event is returned even after the deadline.
        if (Event ev = poll_event())
            return ev;
        if (broken())
            return std::unexpected(XFailure{0, true});
        // Unsent requests may be what triggers the awaited event.
        xcb_flush(c_);
        // Rounded up: 0.4 ms left becomes 1, where rounding down would end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Event{};
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        // The cap keeps the value within int; a longer wait simply goes round the loop again.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (n < 0 && errno != EINTR)
            return std::unexpected(XFailure{0, true});
    }
}

}  // namespace zel::platform::x11
