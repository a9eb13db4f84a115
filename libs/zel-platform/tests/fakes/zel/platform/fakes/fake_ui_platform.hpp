#pragma once
// A window layer that only records: windows with their visibility, place,
// size, title, top-most flag, flashes and last surface; timers; the tray
// icon; posted messages (coalesced as the real one does). Events are queued
// by the test; `next_event` ends with an error when none is left.

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "zel/platform/ui_platform.hpp"

namespace zel::platform::fakes {

class FakeUiPlatform final : public UiPlatform {
  public:
    struct Window {
        UiWindowSpec spec;
        bool visible = false;
        bool topmost = false;
        bool destroyed = false;
        UiRect rect;  // outer; the fake's frame adds nothing
        std::string title;
        int flashes = 0;
        int foregrounds = 0;
        int presents = 0;
        UiSurface surface;
        std::uint32_t dpi = 96;
    };

    // Knobs.
    bool tray_host = true;
    std::optional<std::string> fail_create_kind;  // "main" or "indicator"
    UiRect work{0, 0, 1920, 1040};
    std::uint16_t langid = 0x0416;

    // Records.
    std::map<UiWindow, Window> windows;
    std::map<std::uint32_t, std::chrono::milliseconds> timers;
    int tray_adds = 0;
    int tray_deletes = 0;
    bool tray_present = false;
    std::string tray_tip;
    int menus = 0;
    std::vector<UiMenuItem> menu_items;
    std::vector<std::pair<UiWindow, std::pair<std::int32_t, std::int32_t>>> drags;
    std::deque<UiEvent> events;

    std::expected<UiWindow, std::string> create_window(const UiWindowSpec& spec) override {
        const bool indicator = spec.kind == UiWindowSpec::Kind::Indicator;
        if (fail_create_kind && *fail_create_kind == (indicator ? "indicator" : "main"))
            return std::unexpected("Acesso negado.");
        const UiWindow id = next_id_++;
        Window w;
        w.spec = spec;
        w.title = spec.title;
        w.topmost = indicator;
        w.rect = {spec.x, spec.y, spec.x + spec.width, spec.y + spec.height};
        windows[id] = w;
        return id;
    }
    void destroy_window(UiWindow window) override {
        windows.at(window).destroyed = true;
        windows.at(window).visible = false;
    }
    void set_title(UiWindow window, const std::string& title) override {
        windows.at(window).title = title;
    }
    void show(UiWindow window, UiShow how) override {
        auto& w = windows.at(window);
        w.visible = how != UiShow::Hide;
        if (how == UiShow::Normal)
            ++w.foregrounds;
    }
    bool visible(UiWindow window) const override { return windows.at(window).visible; }
    void set_foreground(UiWindow window) override { ++windows.at(window).foregrounds; }
    void set_topmost(UiWindow window, bool topmost) override {
        windows.at(window).topmost = topmost;
    }
    UiRect window_rect(UiWindow window) const override { return windows.at(window).rect; }
    void move(UiWindow window, std::int32_t x, std::int32_t y) override {
        auto& r = windows.at(window).rect;
        r = {x, y, x + r.width(), y + r.height()};
    }
    void resize_client(UiWindow window, std::int32_t width, std::int32_t height) override {
        auto& r = windows.at(window).rect;
        r = {r.left, r.top, r.left + width, r.top + height};
    }
    void set_rect(UiWindow window, const UiRect& rect) override { windows.at(window).rect = rect; }
    void present(UiWindow window, const UiSurface& surface) override {
        auto& w = windows.at(window);
        w.surface = surface;
        ++w.presents;
    }
    std::uint32_t dpi(UiWindow window) const override { return windows.at(window).dpi; }
    UiRect work_area(UiWindow) const override { return work; }
    void flash(UiWindow window) override { ++windows.at(window).flashes; }
    void begin_drag(UiWindow window, std::int32_t x, std::int32_t y) override {
        drags.push_back({window, {x, y}});
    }
    std::pair<std::int32_t, std::int32_t> client_to_screen(UiWindow window, std::int32_t x,
                                                           std::int32_t y) const override {
        const auto& r = windows.at(window).rect;
        return {r.left + x, r.top + y};
    }
    bool set_timer(std::uint32_t id, std::chrono::milliseconds period) override {
        timers[id] = period;
        return true;
    }
    void kill_timer(std::uint32_t id) override { timers.erase(id); }
    bool tray_add(const std::string& tip, const UiSurface&) override {
        ++tray_adds;
        tray_tip = tip;
        tray_present = tray_host;
        return tray_host;
    }
    void tray_delete() override {
        ++tray_deletes;
        tray_present = false;
    }
    void popup_menu(const UiSurface&, const std::vector<UiMenuItem>& items) override {
        ++menus;
        menu_items = items;
    }
    std::uint16_t user_ui_language() const override { return langid; }

    class Poster final : public UiPoster {
      public:
        explicit Poster(FakeUiPlatform* owner) : owner_(owner) {}
        bool post(UiPosted what) override {
            std::lock_guard lock(owner_->posted_mutex_);
            owner_->posted_ |= static_cast<std::uint8_t>(what);
            ++owner_->posts;
            return true;
        }

      private:
        FakeUiPlatform* owner_;
    };
    std::shared_ptr<UiPoster> poster() override { return std::make_shared<Poster>(this); }

    // Posted messages not yet taken, as the loop would see them next.
    std::vector<UiPosted> take_posted() {
        std::lock_guard lock(posted_mutex_);
        std::vector<UiPosted> out;
        if (posted_ & static_cast<std::uint8_t>(UiPosted::Refresh))
            out.push_back(UiPosted::Refresh);
        if (posted_ & static_cast<std::uint8_t>(UiPosted::Close))
            out.push_back(UiPosted::Close);
        posted_ = 0;
        return out;
    }

    std::expected<UiEvent, std::string> next_event() override {
        for (UiPosted p : take_posted())
            events.push_back(ui_event::Posted{p});
        if (events.empty())
            return std::unexpected("sem mais eventos");
        UiEvent e = events.front();
        events.pop_front();
        return e;
    }

    int posts = 0;

  private:
    UiWindow next_id_ = 1;
    std::mutex posted_mutex_;
    std::uint8_t posted_ = 0;
};

}  // namespace zel::platform::fakes
