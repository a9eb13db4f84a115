#include "zel/gui_bridge/win32/painted_content.hpp"

#include <cstring>

#include "zel/gui_bridge/window_paint.hpp"

namespace zel::gui_bridge {

namespace {

class PaintedContent final : public WindowContent {
  public:
    void build(const View& view, std::int32_t width, std::uint32_t dpi) override {
        // The previous record keeps the focus where the view names none.
        record_ = build_controls(view, width, dpi, record_ ? &*record_ : nullptr);
    }
    bool press(std::int32_t x, std::int32_t y) override {
        if (!record_ || !button_at(*record_, x, y))
            return false;
        gui_bridge::press(*record_, x, y);
        return true;
    }
    std::optional<std::uint32_t> release(std::int32_t x, std::int32_t y) override {
        return record_ ? gui_bridge::release(*record_, x, y) : std::nullopt;
    }
    void focus_next(bool backwards) override {
        if (record_)
            gui_bridge::focus_next(*record_, backwards);
    }
    std::optional<std::uint32_t> focused_command() const override {
        return record_ ? gui_bridge::focused_command(*record_) : std::nullopt;
    }
    bool set_countdown_text(const std::string& text) override {
        return record_ && gui_bridge::set_countdown_text(*record_, text);
    }
    platform::UiSurface paint() const override {
        const std::int32_t w = record_ ? record_->width : 1;
        const std::int32_t h = record_ ? record_->height : 1;
        const ImageSurface image = paint_window(record_ ? &*record_ : nullptr, w, h);
        platform::UiSurface out;
        out.width = image.width();
        out.height = image.height();
        out.pixels.resize(static_cast<std::size_t>(out.width) *
                          static_cast<std::size_t>(out.height));
        const auto bytes = image.bytes();
        const auto row = static_cast<std::size_t>(out.width) * 4;
        for (std::int32_t y = 0; y < out.height; ++y)
            std::memcpy(out.pixels.data() +
                            static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width),
                        bytes.data() +
                            static_cast<std::size_t>(y) * static_cast<std::size_t>(image.stride()),
                        row);
        return out;
    }

  private:
    std::optional<WindowPaint> record_;
};

}  // namespace

std::unique_ptr<WindowContent> make_painted_content() {
    return std::make_unique<PaintedContent>();
}

}  // namespace zel::gui_bridge
