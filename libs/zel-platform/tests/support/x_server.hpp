#pragma once
// A real X server for tests: Xvfb, or Xorg with the dummy video driver where
// outputs, monitors or modes must change. Each takes a free display number
// itself (-displayfd), so tests and other users of the machine never clash;
// the server is stopped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

namespace zel::testsupport {

// A program started against a display, ended (SIGTERM, then SIGKILL) when
// the object goes.
class XProgram {
  public:
    explicit XProgram(pid_t pid) : pid_(pid) {}
    XProgram(XProgram&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    XProgram& operator=(XProgram&&) = delete;
    ~XProgram() { stop(); }
    void stop();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
};

class XServer {
  public:
    enum class Kind { Xvfb, XorgDummy };

    struct Options {
        Kind kind = Kind::Xvfb;
        std::uint16_t width = 1920;  // Xvfb's screen
        std::uint16_t height = 1080;
        std::vector<std::string> extra_args;  // e.g. {"-extension", "MIT-SHM"}
    };

    // How long one start waits for the server to take clients: longer than
    // a loaded machine leaves a runnable process without CPU. A start that
    // never became ready is tried again, once; both stay well under the
    // tests' limit of 300 s.
    static constexpr std::chrono::seconds ready_limit{80};
    static constexpr int start_attempts = 2;

    // Starts the server and waits for its socket; the error names the
    // server and, for each attempt, what it did: not ready in time (with
    // the kernel's view of it), or failed.
    [[nodiscard]] static std::expected<std::unique_ptr<XServer>, std::string> start(
        Options options);
    [[nodiscard]] static std::expected<std::unique_ptr<XServer>, std::string> start(
        Kind kind = Kind::Xvfb) {
        Options o;
        o.kind = kind;
        return start(std::move(o));
    }

    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer();

    // ":N".
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }
    // Ends the server now (SIGTERM, then SIGKILL); idempotent.
    void stop();
    // Runs a program (xrandr, ...) against this display; its exit status.
    int run(const std::vector<std::string>& argv) const;
    // Starts a program (a tray host, ...) against this display, output
    // discarded.
    [[nodiscard]] std::expected<XProgram, std::string> spawn(
        const std::vector<std::string>& argv) const;

  private:
    [[nodiscard]] static std::expected<std::unique_ptr<XServer>, std::string> start_once(
        const Options& options);
    XServer(pid_t pid, std::string display, std::string dir)
        : pid_(pid), display_(std::move(display)), dir_(std::move(dir)) {}
    pid_t pid_;
    std::string display_;
    std::string dir_;
};

// Nothing when the server of that kind is installed, else what is missing
// (for require_peers: scripts/setup installs both). A server that is there
// but does not start is no missing peer: the start's error says what it did.
std::optional<std::string> missing_x_server(XServer::Kind kind);

// The keyboard section of `xset q` on `display`: global autorepeat, delay
// and rate, every key's bit. All that xset printed where it has no such
// section, so that a comparison shows what came instead.
std::string xset_keyboard_control(const std::string& display);

// A plain client for drawing what the tests then capture.
class XClient {
  public:
    [[nodiscard]] static std::expected<XClient, std::string> connect(const std::string& display);
    XClient(XClient&& other) noexcept
        : c_(std::exchange(other.c_, nullptr)), screen_(other.screen_) {}
    XClient& operator=(XClient&&) = delete;
    ~XClient();

    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return screen_->root; }
    std::uint16_t width() const { return screen_->width_in_pixels; }
    std::uint16_t height() const { return screen_->height_in_pixels; }

    // Puts a B, G, R, X image (4 bytes a pixel, packed rows) on the root
    // window at (x, y), in bands that fit the request limit; waits until the
    // server has done it.
    void put_bgrx(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                  const std::uint8_t* pixels);
    // Replaces the root window's X resources (what Xft.dpi and the like
    // are read from); sent, not waited for.
    void set_resources(std::string_view text);
    // Fills a rectangle of the root window with one 0xRRGGBB colour.
    void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb);
    // A round trip: every request before it has been handled.
    void sync();

  private:
    XClient(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
};

}  // namespace zel::testsupport
