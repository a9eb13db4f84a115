#pragma once
// One connection to the X server named by DISPLAY, through XCB (whose
// failures are values, where Xlib's default handlers end the process).
// Replies come back as owned pointers or as the failure; a connection that
// the server closed stays broken, and every later call says so.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zel::platform::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using Event = Reply<xcb_generic_event_t>;

// A request the server refused (its X error code), or a lost connection.
struct XFailure {
    std::uint8_t error_code = 0;
    bool connection_lost = false;
};
std::string to_text(const XFailure& failure);

struct ConnectError {
    enum class Kind { NoDisplay, Unreachable };
    Kind kind = Kind::Unreachable;
    std::string text;
};

class Connection {
  public:
    // `display` as in DISPLAY (":1"); none reads DISPLAY itself.
    [[nodiscard]] static std::expected<std::shared_ptr<Connection>, ConnectError> open(
        std::optional<std::string> display = std::nullopt);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    xcb_connection_t* get() const { return c_; }
    const xcb_setup_t* setup() const { return xcb_get_setup(c_); }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    const std::string& display() const { return display_; }
    bool broken() const { return xcb_connection_has_error(c_) != 0; }

    // The extension's data when the server has it.
    const xcb_query_extension_reply_t* extension(xcb_extension_t* ext) const;

    template <class T, class Cookie>
    std::expected<Reply<T>, XFailure> reply(T* (*fn)(xcb_connection_t*, Cookie,
                                                     xcb_generic_error_t**),
                                            Cookie cookie) const {
        xcb_generic_error_t* e = nullptr;
        T* r = fn(c_, cookie, &e);
        if (r)
            return Reply<T>(r);
        return std::unexpected(failure(e));
    }
    // A checked request without a reply.
    std::expected<void, XFailure> check(xcb_void_cookie_t cookie) const;

    // The next queued event, without waiting.
    Event poll_event() const { return Event(xcb_poll_for_event(c_)); }
    // Waits until the deadline for the next event: none when the time ran
    // out, the failure when the connection broke.
    std::expected<Event, XFailure> wait_event(std::chrono::steady_clock::time_point deadline) const;

  private:
    Connection(xcb_connection_t* c, xcb_screen_t* screen, std::string display);
    XFailure failure(xcb_generic_error_t* e) const;

    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    std::string display_;
};

}  // namespace zel::platform::x11
