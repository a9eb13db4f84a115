// The screen grab over X: core GetImage of the root window, converted by the
// visual's masks and the server's byte order.
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "x_dxgi.hpp"
#include "x_monitors.hpp"
#include "x_pixel_format.hpp"

namespace zel::platform::x11 {
namespace {

// Grabs the screen with plain GetImage requests, whose pixels travel over the connection without
// shared memory. open_gdi connects and returns an object that lists monitors, creates a memory
// bitmap and hands out a screen source; bit_blt then copies an area of the root window into that
// bitmap as 4-byte BGRX rows. The GDI object and its screen sources share one connection, while a
// bitmap is independent of it.
class XDib final : public DibSection {
  public:
    // Both sizes must be positive, as create_dib_section ensures: a negative one would turn into a
    // huge size_t. The bitmap starts zeroed, with rows of 4 * w bytes and no padding.
    XDib(std::int32_t w, std::int32_t h)
        : w_(w),
          h_(h),
          bits_(std::size_t{4} * static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0) {}
    std::span<std::uint8_t> bits() override { return bits_; }
    std::int32_t width() const { return w_; }
    std::int32_t height() const { return h_; }

  private:
    std::int32_t w_, h_;
    std::vector<std::uint8_t> bits_;
};

class XScreenDc final : public ScreenDc {
  public:
    explicit XScreenDc(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

    // x and y choose the source on the root window; the copy always lands at the bitmap's top left
    // corner. Nothing is written to the bitmap unless the whole reply has passed its checks.
    std::expected<void, SystemError> bit_blt(DibSection& dst, std::int32_t x, std::int32_t y,
                                             std::int32_t w, std::int32_t h) override {
        auto& dib = static_cast<XDib&>(dst);
        // The bitmap limits keep the row loop inside its memory. The 16-bit limits match the
        // request's fields: a width of 70000 would otherwise be cut to 4464 without notice.
        if (w <= 0 || h <= 0 || w > dib.width() || h > dib.height() || x < INT16_MIN ||
            y < INT16_MIN || x > INT16_MAX || y > INT16_MAX || w > UINT16_MAX || h > UINT16_MAX) {
            return std::unexpected(SystemError{hresult::e_invalidarg, "área fora da tela"});
        }
        // The server refuses an area that reaches outside the root window, and that refusal comes
        // back here as an error.
        auto reply = conn_->reply(
            xcb_get_image_reply,
            xcb_get_image(conn_->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn_->root(),
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u));
        if (!reply) {
            // Both cases return e_fail; they differ in the text, where a lost connection is not
            // blamed on GetImage.
            if (reply.error().connection_lost)
                return std::unexpected(SystemError{hresult::e_fail, to_text(reply.error())});
            return std::unexpected(
                SystemError{hresult::e_fail, fmt::format("GetImage: {}", to_text(reply.error()))});
        }
        const xcb_get_image_reply_t* img = reply->get();
        // The reply may carry no visual; the root's own then supplies the colour masks.
        const xcb_visualid_t visual = img->visual ? img->visual : conn_->screen()->root_visual;
        auto format = pixel_format(conn_->setup(), conn_->screen(), img->depth, visual);
        if (!format)
            return std::unexpected(
                SystemError{hresult::e_fail, fmt::format("GetImage: {}", format.error())});
        const std::size_t src_row = format->row_bytes(static_cast<std::uint32_t>(w));
        const auto length = static_cast<std::size_t>(xcb_get_image_data_length(img));
        // Checked before the data is read, as the loop below trusts src_row * h bytes to be there.
        if (length < src_row * static_cast<std::size_t>(h)) {
            return std::unexpected(
                SystemError{hresult::e_fail, "GetImage: imagem menor que a área pedida"});
        }
        const std::uint8_t* data = xcb_get_image_data(img);
        std::uint8_t* out = dib.bits().data();
        // Source and destination rows differ in length: the source advances by the server's row
        // size, the bitmap by its full width. For an 800-wide area in a 1024-wide bitmap, row 2
        // goes to byte 2 * 4096 = 8192, and the pixels right of the area keep their old content.
        for (std::int32_t r = 0; r < h; ++r) {
            row_to_bgrx(
                *format, data + static_cast<std::size_t>(r) * src_row,
                out + static_cast<std::size_t>(r) * 4 * static_cast<std::size_t>(dib.width()),
                static_cast<std::uint32_t>(w));
        }
        return {};
    }

  private:
    std::shared_ptr<Connection> conn_;
};

class XGdi final : public Gdi {
  public:
    explicit XGdi(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

    // Returns an empty list when the connection is broken or the monitors cannot be read. Right
    // and bottom are exclusive, position plus size.
    std::vector<std::optional<GdiMonitorInfo>> enum_display_monitors() override {
        std::vector<std::optional<GdiMonitorInfo>> out;
        if (conn_->broken())
            return out;
        std::vector<XMonitor> monitors;
        if (has_randr_monitors(*conn_)) {
            auto listed = list_monitors(*conn_);
            if (!listed)
                return out;
            monitors = std::move(*listed);
        }
        // Without RandR monitors, or with none listed, the whole root window counts as one
        // monitor, so a working display yields at least one entry.
        if (monitors.empty())
            monitors.push_back(root_monitor(*conn_));
        for (const auto& m : monitors) {
            out.push_back(
                GdiMonitorInfo{m.name, m.x, m.y, m.x + m.width, m.y + m.height, m.primary});
        }
        return out;
    }

    std::expected<std::unique_ptr<DibSection>, SystemError> create_dib_section(
        std::int32_t w, std::int32_t h) override {
        if (w <= 0 || h <= 0)
            return std::unexpected(SystemError{hresult::e_invalidarg, "DIB sem área"});
        return std::make_unique<XDib>(w, h);
    }

    // Null means that the connection is gone; callers must check before calling bit_blt.
    std::unique_ptr<ScreenDc> get_screen_dc() override {
        if (conn_->broken())
            return nullptr;
        return std::make_unique<XScreenDc>(conn_);
    }

  private:
    std::shared_ptr<Connection> conn_;
};

}  // namespace

// Returns null when the display cannot be opened; the reason is not passed on.
std::unique_ptr<Gdi> open_gdi(std::optional<std::string> display) {
    auto conn = Connection::open(std::move(display));
    if (!conn)
        return nullptr;
    return std::make_unique<XGdi>(std::move(*conn));
}

}  // namespace zel::platform::x11
