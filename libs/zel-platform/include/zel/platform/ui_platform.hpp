#pragma once
// What the helper's windows need of user32 and shell32: two top-level
// windows painted from one ARGB32 surface each, a notification-area icon
// with a one-item popup menu, timers, messages posted from other threads,
// keyboard and mouse input, window flashing, monitors' work areas and the
// DPI. The window code owns its controls (buttons and texts are records it
// paints and hit-tests itself), so the layer knows only whole windows.
//
// Every call but `poster()` and the poster's `post` belongs to the thread
// that runs the loop (`next_event`).
//
// Linux: XCB and cairo; the loop polls the X connection, an eventfd for the
// posted messages and a timerfd per timer; the icon docks in a freedesktop
// system tray (XEmbed).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zel::platform {

using UiWindow = std::uint32_t;

struct UiRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    friend bool operator==(const UiRect&, const UiRect&) = default;
};

// Premultiplied ARGB32 pixels in native byte order, rows packed
// (width × 4 bytes a row), as cairo's CAIRO_FORMAT_ARGB32.
struct UiSurface {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint32_t> pixels;
};

struct UiWindowSpec {
    enum class Kind {
        Main,       // captioned, closable, minimisable, fixed size
        Indicator,  // borderless but for a 1-px line, top-most, off the taskbar
    };
    Kind kind = Kind::Main;
    std::string class_name;  // "KestoMain", "KestoIndicator"
    std::string title;
    std::int32_t x = 0;  // none of the two counts for the main window
    std::int32_t y = 0;
    std::int32_t width = 0;  // client size in pixels
    std::int32_t height = 0;
};

enum class UiShow {
    Hide,        // SW_HIDE
    Normal,      // SW_SHOWNORMAL
    NoActivate,  // SW_SHOWNOACTIVATE
};

// What `post` carries across threads; repeated posts of one kind before the
// loop takes them count once, so a flood never grows a queue.
enum class UiPosted : std::uint8_t {
    Refresh = 1,  // WM_APP+1
    Close = 2,    // WM_APP+2
};

enum class UiKey : std::uint8_t { Enter, Escape, Tab, ShiftTab, Space };
enum class UiMouseButton : std::uint8_t { Left, Middle, Right };

namespace ui_event {
struct Posted {
    UiPosted what;
};
struct Timer {
    std::uint32_t id;
};
// The close box or Alt+F4 (WM_CLOSE).
struct CloseRequested {
    UiWindow window;
};
// A dialog key (pressed) in the window that has the keyboard focus.
struct Key {
    UiWindow window;
    UiKey key;
    bool down;
};
// A button pressed or released at client coordinates.
struct Mouse {
    UiWindow window;
    UiMouseButton button;
    bool down;
    std::int32_t x;
    std::int32_t y;
};
// The tray icon was clicked (the button's release).
struct TrayClick {
    UiMouseButton button;
};
// The item chosen in the popup menu (WM_COMMAND of the item's id).
struct MenuChosen {
    std::uint32_t id;
};
// A tray host appeared (the shell's "TaskbarCreated").
struct TrayHostAppeared {};
// The window's DPI changed; `suggested` is its new outer rectangle.
struct DpiChanged {
    UiWindow window;
    std::uint32_t dpi;
    UiRect suggested;
};
}  // namespace ui_event

using UiEvent =
    std::variant<ui_event::Posted, ui_event::Timer, ui_event::CloseRequested, ui_event::Key,
                 ui_event::Mouse, ui_event::TrayClick, ui_event::MenuChosen,
                 ui_event::TrayHostAppeared, ui_event::DpiChanged>;

// The thread-safe end of the loop's posted messages.
class UiPoster {
  public:
    virtual ~UiPoster() = default;
    // False when the loop is gone (a failed post, which callers ignore).
    virtual bool post(UiPosted what) = 0;
};

struct UiMenuItem {
    std::uint32_t id = 0;
    UiRect rect;  // where it lies on the menu's surface
};

class UiPlatform {
  public:
    virtual ~UiPlatform() = default;

    // CreateWindowExW: hidden after creation. The error is the system's text.
    [[nodiscard]] virtual std::expected<UiWindow, std::string> create_window(
        const UiWindowSpec& spec) = 0;
    virtual void destroy_window(UiWindow window) = 0;
    virtual void set_title(UiWindow window, const std::string& title) = 0;
    // Shows or hides; `Normal` also activates.
    virtual void show(UiWindow window, UiShow how) = 0;
    virtual bool visible(UiWindow window) const = 0;
    // SetForegroundWindow: raised and given the keyboard focus.
    virtual void set_foreground(UiWindow window) = 0;
    // HWND_TOPMOST / HWND_NOTOPMOST.
    virtual void set_topmost(UiWindow window, bool topmost) = 0;
    // The outer rectangle on the screen (the frame included).
    virtual UiRect window_rect(UiWindow window) const = 0;
    // Moves the outer rectangle's top-left corner.
    virtual void move(UiWindow window, std::int32_t x, std::int32_t y) = 0;
    // Sets the client area's size.
    virtual void resize_client(UiWindow window, std::int32_t width, std::int32_t height) = 0;
    // Sets the outer rectangle (WM_DPICHANGED's suggestion).
    virtual void set_rect(UiWindow window, const UiRect& rect) = 0;
    // The window's content from now on, painted again whenever the system
    // needs it (double-buffered).
    virtual void present(UiWindow window, const UiSurface& surface) = 0;
    // GetDpiForWindow; 0 when unknown.
    virtual std::uint32_t dpi(UiWindow window) const = 0;
    // The work area of the monitor nearest to the window.
    virtual UiRect work_area(UiWindow window) const = 0;
    // FlashWindowEx(FLASHW_ALL | FLASHW_TIMERNOFG): until it is in front.
    virtual void flash(UiWindow window) = 0;
    // Lets the user drag the window from a button press at these screen
    // coordinates until the button goes up (HTCAPTION).
    virtual void begin_drag(UiWindow window, std::int32_t screen_x, std::int32_t screen_y) = 0;
    // Screen coordinates of a window's client point.
    virtual std::pair<std::int32_t, std::int32_t> client_to_screen(UiWindow window, std::int32_t x,
                                                                   std::int32_t y) const = 0;

    // SetTimer / KillTimer (one per id; setting again restarts it).
    [[nodiscard]] virtual bool set_timer(std::uint32_t id, std::chrono::milliseconds period) = 0;
    virtual void kill_timer(std::uint32_t id) = 0;

    // Shell_NotifyIcon(NIM_ADD): false when no tray host takes the icon.
    [[nodiscard]] virtual bool tray_add(const std::string& tip, const UiSurface& icon) = 0;
    virtual void tray_delete() = 0;
    // TrackPopupMenu at the cursor: the chosen item comes as MenuChosen.
    virtual void popup_menu(const UiSurface& menu, const std::vector<UiMenuItem>& items) = 0;

    // GetUserDefaultUILanguage: a LANGID (primary language in the low 10
    // bits), 0 when unknown.
    virtual std::uint16_t user_ui_language() const = 0;

    virtual std::shared_ptr<UiPoster> poster() = 0;
    // Waits for the next event; the error text when the display is lost.
    [[nodiscard]] virtual std::expected<UiEvent, std::string> next_event() = 0;
};

// The X display named by DISPLAY (or `display`).
[[nodiscard]] std::expected<std::unique_ptr<UiPlatform>, std::string> open_ui_platform(
    std::optional<std::string> display = std::nullopt);

// GetUserDefaultUILanguage from the locale variables: LANGUAGE's first
// entry, else LC_ALL, LC_MESSAGES, LANG (the first set and not empty).
// "C", "POSIX" and unknown languages give 0.
std::uint16_t langid_from_locale(const char* language, const char* lc_all, const char* lc_messages,
                                 const char* lang);

}  // namespace zel::platform
