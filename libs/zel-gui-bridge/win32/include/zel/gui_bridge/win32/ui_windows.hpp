#pragma once
// The helper's windows: the main window (host view or consent prompt with
// its countdown), the session indicator and the tray icon, with their loop.
// One thread owns all of it; other threads reach it only through the model,
// whose every change posts a refresh, and through `post_close`.
//
//     auto windows = UiWindows::create(deps, model, true);   // create_ui_windows
//     poster = (*windows)->poster();                          // for post_close
//     (*windows)->run();                                      // run_ui_message_loop

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zel/base/owned_threads.hpp"
#include "zel/gui_bridge/text_measurer.hpp"
#include "zel/gui_bridge/text_tables.hpp"
#include "zel/gui_bridge/ui_bridge.hpp"
#include "zel/gui_bridge/view.hpp"
#include "zel/platform/ui_platform.hpp"

namespace zel::gui_bridge {

// Dialog and tray command ids (the views' own are in view.hpp).
inline constexpr std::uint32_t kCmdOk = 1;      // Enter
inline constexpr std::uint32_t kCmdCancel = 2;  // Escape
inline constexpr std::uint32_t kCmdTrayOpen = 201;

inline constexpr std::uint32_t kCountdownTimer = 1;
inline constexpr std::chrono::milliseconds kCountdownPeriod{250};
inline constexpr std::string_view kTrayTip = "KESTO";

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// One window's content as the drawing layer keeps it: the view's controls
// as records (statics and focusable, clickable buttons) and its picture.
class WindowContent {
  public:
    virtual ~WindowContent() = default;
    // Replaces the controls with the view's, at `width` pixels and `dpi`.
    virtual void build(const View& view, std::int32_t width, std::uint32_t dpi) = 0;
    // Mouse down on a button: it is held and takes the focus. False when
    // the point is on no button.
    virtual bool press(std::int32_t x, std::int32_t y) = 0;
    // Mouse up: the held button's id when the point is still on it.
    virtual std::optional<std::uint32_t> release(std::int32_t x, std::int32_t y) = 0;
    virtual void focus_next(bool backwards) = 0;
    virtual std::optional<std::uint32_t> focused_command() const = 0;
    // The countdown label's text; false when the view has none.
    virtual bool set_countdown_text(const std::string& text) = 0;
    virtual platform::UiSurface paint() const = 0;
};
using WindowContentFactory = std::function<std::unique_ptr<WindowContent>()>;

struct UiWindowsDeps {
    platform::UiPlatform* platform = nullptr;
    TextMeasurer* measurer = nullptr;
    WindowContentFactory content;
    MonotonicClock clock;  // steady_clock::now when empty
};

// The consent countdown of one prompt.
struct Countdown {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t prompt_id = 0;
    bool fired = false;  // the expiry was acted on
};

// Whole seconds of the remaining time, rounded up (2.1 s shows 3).
std::uint64_t countdown_seconds(std::chrono::steady_clock::duration remaining);

// The interface language from the user's LANGID: English (primary 9),
// Spanish (10), else Portuguese.
Language ui_language(std::uint16_t langid);

// WM_APP+1 and WM_APP+2; a failed post is ignored.
void post_refresh(platform::UiPoster& poster);
void post_close(platform::UiPoster& poster);

class UiWindows {
  public:
    // create_ui_windows: both windows hidden, the tray icon added when
    // enabled, the waker installed (a refresh is queued at once). The error
    // is "janela principal: {}" or "indicador: {}".
    [[nodiscard]] static std::expected<std::unique_ptr<UiWindows>, std::string> create(
        UiWindowsDeps deps, std::shared_ptr<UiBridge> ui, bool tray_enabled);
    ~UiWindows();
    UiWindows(const UiWindows&) = delete;
    UiWindows& operator=(const UiWindows&) = delete;

    // Runs until the main window is destroyed; the error text when the
    // display is lost.
    [[nodiscard]] std::expected<void, std::string> run();
    // One message of the loop (the window procedure).
    void dispatch(const platform::UiEvent& event);

    std::shared_ptr<platform::UiPoster> poster() const { return poster_; }
    platform::UiWindow main_window() const { return main_; }
    platform::UiWindow indicator_window() const { return indicator_; }

    // What the state holds, for the tests.
    bool tray_added() const { return tray_added_; }
    bool closed() const { return closed_; }
    Language language() const { return language_; }
    const std::optional<Countdown>& countdown() const { return countdown_; }
    const std::optional<std::string>& countdown_text() const { return countdown_text_; }
    std::optional<std::uint64_t> attention() const { return attention_; }
    const std::optional<View>& main_view() const { return main_view_; }
    const std::optional<View>& indicator_view() const { return indicator_view_; }
    // Waits for the end-session threads started so far.
    void join_end_session_threads();

    // The refresh and the countdown tick.
    void apply_view();
    void update_countdown();
    void show_main_window();

  private:
    UiWindows(UiWindowsDeps deps, std::shared_ptr<UiBridge> ui, bool tray_enabled);

    struct Pane {
        platform::UiWindow window = 0;
        std::unique_ptr<WindowContent> content;
    };

    std::chrono::steady_clock::time_point now() const;
    Pane* pane(platform::UiWindow window);
    void command(platform::UiWindow window, std::uint32_t id);
    void ui_decide(std::string_view choice);
    void request_end_session_async();
    void destroy_main();
    void close_requested(platform::UiWindow window);
    void tray_menu();
    bool add_tray_icon();
    // Rebuilds a pane when its view changed; whether it did.
    bool show_view(Pane& pane, std::optional<View>& cached, const View& view, std::int32_t width,
                   std::uint32_t dpi);
    void repaint(Pane& pane);
    // The client height that the main window's work area leaves, its frame
    // taken off; and the window moved back inside that area.
    std::int32_t main_height_budget() const;
    void keep_main_inside_work_area();
    std::uint32_t dpi_of(platform::UiWindow window) const;

    platform::UiPlatform& platform_;
    TextMeasurer& measurer_;
    WindowContentFactory make_content_;
    MonotonicClock clock_;
    std::shared_ptr<UiBridge> ui_;
    bool tray_enabled_;
    Language language_ = Language::Portuguese;
    std::shared_ptr<platform::UiPoster> poster_;
    Pane main_pane_;
    Pane indicator_pane_;
    platform::UiWindow main_ = 0;
    platform::UiWindow indicator_ = 0;
    std::optional<View> main_view_;
    std::optional<View> indicator_view_;
    std::optional<Countdown> countdown_;
    std::optional<std::string> countdown_text_;  // what the label shows now
    std::optional<std::uint64_t> attention_;
    bool main_placed_ = false;
    bool indicator_placed_ = false;
    bool tray_added_ = false;
    bool close_on_finish_ = false;
    bool closed_ = false;  // the main window is gone: the loop ends
    // Threads that run the end-session handler, so the loop never waits on
    // the pipe; joined as they finish and at the end.
    base::OwnedThreads end_threads_{"kesto_host::gui"};
};

}  // namespace zel::gui_bridge
