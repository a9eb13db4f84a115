// Desktop duplication over X: the connection is the adapter and its device,
// each RandR monitor an output. DAMAGE says when and where the screen
// changed; MIT-SHM carries the pixels.
#include "x_dxgi.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "x_monitors.hpp"
#include "x_pixel_format.hpp"
#include "zel/base/try.hpp"

namespace zel::platform::x11 {
namespace {

// Implements desktop duplication over one shared X connection. create_dxgi_factory opens it, and
// factory, adapter, output and device are thin steps that hand the same connection down until
// duplicate_output sets up damage tracking. acquire_next_frame then turns queued events into
// flags, checks the layout before anything else, and returns a frame whose texture names an area
// of the screen but holds no pixels. The pixels are read from the live root window when the device
// copies that texture into a shared-memory staging texture. A copy has no return value, so its
// failure is kept in the staging texture and comes out of the next map.
SystemError lost_or(const XFailure& f, std::uint32_t code, std::string_view what) {
    if (f.connection_lost)
        return {hresult::dxgi_device_removed, to_text(f)};
    return {code, fmt::format("{}: {}", what, to_text(f))};
}

// Compares the area alone. Name and rotation are left out because check_layout, the caller, looks
// the monitor up by name and compares the rotation itself.
bool same_geometry(const XMonitor& a, const XMonitor& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The monitor's area on the root window.
class XDesktopTexture final : public DesktopTexture {
  public:
    explicit XDesktopTexture(const XMonitor& m) : m_(m) {}
    std::uint32_t width() const override { return static_cast<std::uint32_t>(m_.width); }
    std::uint32_t height() const override { return static_cast<std::uint32_t>(m_.height); }
    const XMonitor& monitor() const { return m_; }

  private:
    // A copy, so a frame keeps the area it was made with even if the output later refreshes its
    // own monitor.
    XMonitor m_;
};

// A shared-memory segment of two images: the staging image the CPU reads,
// then a transfer area that partial grabs land in before their rows are
// put in place.
class XStagingTexture final : public StagingTexture {
  public:
    // Builds the segment in steps, each undoing the earlier ones on failure, so the constructor
    // only takes over finished resources.
    static std::expected<std::unique_ptr<XStagingTexture>, SystemError> create(
        std::shared_ptr<Connection> conn, PixelFormat format, std::uint32_t w, std::uint32_t h) {
        // Widened to size_t before multiplying, since 4 * w * h in 32 bits could wrap. For
        // 1920x1080 one image is 8294400 bytes and the segment twice that.
        const std::size_t image = std::size_t{4} * w * h;
        if (image == 0)
            return std::unexpected(SystemError{hresult::e_invalidarg, "textura sem área"});
        const int id = ::shmget(IPC_PRIVATE, 2 * image, IPC_CREAT | 0600);
        if (id < 0)
            return std::unexpected(
                SystemError{hresult::e_outofmemory, "shmget: sem memória compartilhada"});
        void* addr = ::shmat(id, nullptr, 0);
        // shmat reports failure as the address -1, not as null.
        if (addr == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return std::unexpected(
                SystemError{hresult::e_outofmemory, "shmat: sem memória compartilhada"});
        }
        const xcb_shm_seg_t seg = xcb_generate_id(conn->get());
        // The checked request waits for the server's answer, so the id is still valid when the
        // server attaches. The last argument, 0, asks for a writable attachment, which GetImage
        // needs to store pixels.
        auto attached = conn->check(
            xcb_shm_attach_checked(conn->get(), seg, static_cast<std::uint32_t>(id), 0));
        // Once the server holds it, the segment goes away with its last user.
        ::shmctl(id, IPC_RMID, nullptr);
        if (!attached) {
            ::shmdt(addr);
            return std::unexpected(lost_or(attached.error(), hresult::e_fail, "MIT-SHM (anexar)"));
        }
        return std::unique_ptr<XStagingTexture>(new XStagingTexture(
            std::move(conn), format, w, h, seg, static_cast<std::uint8_t*>(addr)));
    }

    // On a broken connection there is no one to send the detach to, and the server drops a
    // client's attachments when it closes. Our own mapping must go in both cases.
    ~XStagingTexture() override {
        if (!conn_->broken()) {
            xcb_shm_detach(conn_->get(), seg_);
            xcb_flush(conn_->get());
        }
        ::shmdt(mem_);
    }

    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    // Hands out the staging image at the start of the segment, with a row pitch of 4 * w_ bytes. A
    // failure left by an earlier grab is returned once and cleared, so the texture can be used
    // again afterwards. The pointer is good for as long as the texture lives.
    std::expected<MappedTexture, SystemError> map() override {
        if (failure_)
            return std::unexpected(*std::exchange(failure_, std::nullopt));
        return MappedTexture{mem_, std::uint64_t{4} * w_};
    }
    // Nothing to undo: the memory stays mapped for the life of the texture.
    void unmap() override {}

    // Grabs the area of `m` at (left, top, right, bottom) of the monitor into
    // the same place of the staging image.
    void grab(const XMonitor& m, const SystemRect& box) {
        // The first failure is kept until map reports it; further grabs do nothing, so it is
        // neither overwritten nor hidden by a later success.
        if (failure_)
            return;
        // Right and bottom are clamped from the already clamped left and top, so the sizes below
        // cannot go negative. A box with left 50 and right 20 becomes 50 to 50, is empty, and
        // sends no request.
        const std::int32_t box_l = std::clamp(box.left, 0, static_cast<std::int32_t>(w_));
        const std::int32_t t = std::clamp(box.top, 0, static_cast<std::int32_t>(h_));
        const std::int32_t r = std::clamp(box.right, box_l, static_cast<std::int32_t>(w_));
        const std::int32_t b = std::clamp(box.bottom, t, static_cast<std::int32_t>(h_));
        if (r == box_l || b == t)
            return;
        const auto bh = static_cast<std::uint32_t>(b - t);
        // A box wider than half the image is grabbed as its whole rows, which
        // land in place; narrower boxes go through the transfer area (one
        // copy more, but of the box only). Extra fresh pixels in the staging
        // image are harmless: only dirty areas are read from it.
        const bool whole = 2 * static_cast<std::uint32_t>(r - box_l) > w_;
        const std::int32_t l = whole ? 0 : box_l;
        const auto bw = whole ? w_ : static_cast<std::uint32_t>(r - box_l);
        const std::size_t image = std::size_t{4} * w_ * h_;
        // Where the server writes in the segment. Whole rows from t = 10 at width 1920 start at 10
        // * 7680 = 76800, their final place; the transfer area starts right after the first image.
        const std::size_t offset =
            whole ? std::size_t{4} * w_ * static_cast<std::uint32_t>(t) : image;
        // Box coordinates are relative to the monitor, the request's to the root window, hence the
        // added origin. Waiting for the reply means that the server has finished writing before
        // the rows are touched.
        auto reply = conn_->reply(
            xcb_shm_get_image_reply,
            xcb_shm_get_image(conn_->get(), conn_->root(), static_cast<std::int16_t>(m.x + l),
                              static_cast<std::int16_t>(m.y + t), static_cast<std::uint16_t>(bw),
                              static_cast<std::uint16_t>(bh), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_,
                              static_cast<std::uint32_t>(offset)));
        if (!reply) {
            failure_ = lost_or(reply.error(), hresult::e_fail, "MIT-SHM (GetImage)");
            return;
        }
        const std::size_t src_row = format_.row_bytes(bw);
        // Both checks come before any row is converted: the conversion steps through the segment
        // by src_row and must not run over rows that the server did not fill.
        if (format_.bits_per_pixel != 32 || (*reply)->size < src_row * bh) {
            failure_ =
                SystemError{hresult::dxgi_unsupported, "MIT-SHM: imagem em formato inesperado"};
            return;
        }
        if (whole) {
            // The rows already lie in place, so a BGRX server needs no further work. Other 32-bit
            // layouts are converted with source and destination the same row, as a pixel takes
            // four bytes in both.
            if (!format_.is_bgrx()) {
                for (std::uint32_t y = 0; y < bh; ++y) {
                    std::uint8_t* row = mem_ + offset + std::size_t{y} * src_row;
                    row_to_bgrx(format_, row, row, bw);
                }
            }
            return;
        }
        // Moves the tightly packed box from the transfer area to its place among full rows. With
        // w_ = 1920, t = 10 and l = 100, the first row goes to byte 10 * 7680 + 400 = 77200.
        for (std::uint32_t y = 0; y < bh; ++y) {
            row_to_bgrx(format_, mem_ + image + std::size_t{y} * src_row,
                        mem_ + (std::size_t{static_cast<std::uint32_t>(t)} + y) * 4 * w_ +
                            std::size_t{4} * static_cast<std::uint32_t>(l),
                        bw);
        }
    }

  private:
    XStagingTexture(std::shared_ptr<Connection> conn, PixelFormat format, std::uint32_t w,
                    std::uint32_t h, xcb_shm_seg_t seg, std::uint8_t* mem)
        : conn_(std::move(conn)), format_(format), w_(w), h_(h), seg_(seg), mem_(mem) {}

    std::shared_ptr<Connection> conn_;
    PixelFormat format_;
    std::uint32_t w_, h_;
    xcb_shm_seg_t seg_;
    // Start of the attached segment, owned by this object and released with shmdt in the
    // destructor.
    std::uint8_t* mem_;
    // Set by grab, taken by map.
    std::optional<SystemError> failure_;
};

// Carries the connection and the root's pixel format to the staging textures it creates. The copy
// methods cast without a check, so both textures must come from this X implementation.
class XDevice final : public D3dDevice {
  public:
    XDevice(std::shared_ptr<Connection> conn, PixelFormat format)
        : conn_(std::move(conn)), format_(format) {}

    std::expected<std::unique_ptr<StagingTexture>, SystemError> create_staging_texture(
        std::uint32_t w, std::uint32_t h) override {
        auto t = XStagingTexture::create(conn_, format_, w, h);
        if (!t)
            return std::unexpected(std::move(t.error()));
        return std::unique_ptr<StagingTexture>(std::move(*t));
    }
    // Passes the whole monitor as the box; grab cuts it to the staging image if that is smaller.
    void copy_resource(StagingTexture& dst, DesktopTexture& src) override {
        auto& tex = static_cast<XDesktopTexture&>(src);
        static_cast<XStagingTexture&>(dst).grab(tex.monitor(),
                                                {0, 0, static_cast<std::int32_t>(tex.width()),
                                                 static_cast<std::int32_t>(tex.height())});
    }
    void copy_subresource_region(StagingTexture& dst, DesktopTexture& src,
                                 const SystemRect& box) override {
        static_cast<XStagingTexture&>(dst).grab(static_cast<XDesktopTexture&>(src).monitor(), box);
    }
    const std::shared_ptr<Connection>& connection() const { return conn_; }
    const PixelFormat& format() const { return format_; }

  private:
    std::shared_ptr<Connection> conn_;
    PixelFormat format_;
};

// One running duplication of one monitor. It owns the server's damage object and region, and its
// events come through the shared connection's queue.
class XDuplication final : public OutputDuplication {
  public:
    XDuplication(std::shared_ptr<Connection> conn, XMonitor monitor, std::uint16_t screen_w,
                 std::uint16_t screen_h, xcb_damage_damage_t damage, xcb_xfixes_region_t region,
                 std::uint8_t damage_event, std::uint8_t randr_event)
        : conn_(std::move(conn)),
          monitor_(std::move(monitor)),
          damage_(damage),
          region_(region),
          damage_event_(damage_event),
          randr_event_(randr_event),
          screen_w_(screen_w),
          screen_h_(screen_h) {}

    // Frees the two server objects explicitly because the connection is shared and may live on
    // long after this duplication. The flush sends the requests now instead of with some later
    // one.
    ~XDuplication() override {
        if (!conn_->broken()) {
            xcb_damage_destroy(conn_->get(), damage_);
            xcb_xfixes_destroy_region(conn_->get(), region_);
            xcb_flush(conn_->get());
        }
    }

    std::expected<AcquiredFrame, SystemError> acquire_next_frame(
        std::uint32_t timeout_ms) override {
        // Fixed once, before the loop, so damage on other monitors or harmless layout events do
        // not extend the caller's wait.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // With connection_lost set, lost_or ignores the code and the text, so the 0 and the
            // empty string here are never reported.
            if (conn_->broken())
                return std::unexpected(lost_or(XFailure{0, true}, 0, {}));
            // Empties the queue before looking at the flags, so that a burst of events costs one
            // layout check and one damage fetch.
            while (Event ev = conn_->poll_event())
                note(*ev);
            // Comes before any frame is handed out: damage cut to an outdated monitor area would
            // have wrong coordinates. If nothing relevant changed, the loop goes on as usual.
            if (layout_changed_) {
                layout_changed_ = false;
                ZEL_TRY_VOID(check_layout());
            }
            // Needs no damage and reports no dirty rectangles, so the caller has to take this
            // frame as a full image. Damage already noted stays flagged for the next call.
            if (first_) {
                first_ = false;
                dirty_.clear();
                return frame(0);
            }
            if (damaged_) {
                // Cleared before the fetch, so a notice that arrives during its round trip sets
                // the flag again and is not lost.
                damaged_ = false;
                auto rects = take_damage();
                if (!rects)
                    return std::unexpected(rects.error());
                // The metadata size is 16 bytes for each rectangle, four 32-bit edges; three
                // rectangles give 48.
                if (!dirty_.empty())
                    return frame(static_cast<std::uint32_t>(16 * dirty_.size()));
                continue;  // damage elsewhere on the screen
            }
            auto ev = conn_->wait_event(deadline);
            if (!ev)
                return std::unexpected(lost_or(ev.error(), 0, {}));
            // No event and no error means that the deadline passed.
            if (!*ev)
                return std::unexpected(
                    SystemError{hresult::dxgi_wait_timeout, "nenhum quadro novo"});
            note(**ev);
        }
    }
    // X damage tells which areas changed, not where content moved from, so moves are reported as
    // none and show up as dirty areas.
    std::expected<void, SystemError> get_frame_move_rects(
        std::vector<SystemMoveRect>& out) override {
        out.clear();
        return {};
    }
    // Copies the list of the last frame. It stays the same until a later acquire_next_frame
    // rebuilds it.
    std::expected<void, SystemError> get_frame_dirty_rects(std::vector<SystemRect>& out) override {
        out = dirty_;
        return {};
    }
    // A frame holds nothing on the server, so there is nothing to give back; the call still tells
    // the caller about a lost connection.
    std::expected<void, SystemError> release_frame() override {
        if (conn_->broken())
            return std::unexpected(lost_or(XFailure{0, true}, 0, {}));
        return {};
    }

  private:
    AcquiredFrame frame(std::uint32_t metadata) {
        // Counts frames from 1 and is not a clock; a timeout does not advance it.
        return {++present_, metadata, std::make_shared<XDesktopTexture>(monitor_)};
    }

    // Only sets flags; the requests that follow are made from the loop in acquire_next_frame. The
    // mask removes the bit that marks events sent by another client, and extension events are
    // numbered from the base the server assigned.
    void note(const xcb_generic_event_t& ev) {
        const std::uint8_t type = ev.response_type & 0x7F;
        if (type == damage_event_ + XCB_DAMAGE_NOTIFY)
            damaged_ = true;
        else if (type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                 type == randr_event_ + XCB_RANDR_NOTIFY)
            layout_changed_ = true;
    }

    // A changed screen size or monitor area ends this duplication, as a
    // mode change does on Windows.
    std::expected<void, SystemError> check_layout() {
        auto g =
            conn_->reply(xcb_get_geometry_reply, xcb_get_geometry(conn_->get(), conn_->root()));
        if (!g)
            return std::unexpected(lost_or(g.error(), hresult::e_fail, "GetGeometry"));
        auto monitors = list_monitors(*conn_);
        if (!monitors)
            return std::unexpected(lost_or(monitors.error(), hresult::e_fail, "RandR (monitores)"));
        const auto it = std::find_if(monitors->begin(), monitors->end(),
                                     [&](const XMonitor& m) { return m.name == monitor_.name; });
        // Any difference ends the duplication, including a monitor that has gone. The caller has
        // to call duplicate_output again, which reads the new area.
        if ((*g)->width != screen_w_ || (*g)->height != screen_h_ || it == monitors->end() ||
            !same_geometry(*it, monitor_) || it->rotation != monitor_.rotation) {
            return std::unexpected(
                SystemError{hresult::dxgi_access_lost, "a área de trabalho mudou"});
        }
        return {};
    }

    // The damage since the last frame, moved into our region and cut to the
    // monitor, in its coordinates.
    std::expected<void, SystemError> take_damage() {
        dirty_.clear();
        // Moves all pending damage into region_ and empties the damage object. That also arms the
        // next notice, since the server sends one when damage goes from empty to non-empty.
        xcb_damage_subtract(conn_->get(), damage_, XCB_NONE, region_);
        // Requests are handled in order, so the fetch sees the result of the subtract.
        auto r = conn_->reply(xcb_xfixes_fetch_region_reply,
                              xcb_xfixes_fetch_region(conn_->get(), region_));
        if (!r)
            return std::unexpected(lost_or(r.error(), hresult::e_fail, "XFIXES (região)"));
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r->get());
        const int n = xcb_xfixes_fetch_region_rectangles_length(r->get());
        for (int i = 0; i < n; ++i) {
            // Example: a monitor at x = 1920, 1920 wide, and damage at x = 1900, 100 wide. The
            // edges become 1920 and 2000, stored as 0 to 80; damage ending at or before 1920
            // leaves l >= rr and is skipped.
            const std::int32_t l = std::max<std::int32_t>(rects[i].x, monitor_.x);
            const std::int32_t t = std::max<std::int32_t>(rects[i].y, monitor_.y);
            const std::int32_t rr =
                std::min<std::int32_t>(rects[i].x + rects[i].width, monitor_.x + monitor_.width);
            const std::int32_t b =
                std::min<std::int32_t>(rects[i].y + rects[i].height, monitor_.y + monitor_.height);
            if (l < rr && t < b)
                dirty_.push_back({l - monitor_.x, t - monitor_.y, rr - monitor_.x, b - monitor_.y});
        }
        return {};
    }

    std::shared_ptr<Connection> conn_;
    XMonitor monitor_;
    xcb_damage_damage_t damage_;
    xcb_xfixes_region_t region_;
    std::uint8_t damage_event_;
    std::uint8_t randr_event_;
    // Size of the root window when the duplication began, compared in check_layout.
    std::uint16_t screen_w_, screen_h_;
    std::vector<SystemRect> dirty_;
    std::int64_t present_ = 0;
    bool first_ = true;  // a new duplication hands out the current image at once
    bool damaged_ = false;
    bool layout_changed_ = false;
};

// One monitor as last seen. duplicate_output refreshes m_, so desc may return a different area
// after it.
class XOutput final : public DxgiOutput {
  public:
    XOutput(std::shared_ptr<Connection> conn, XMonitor m)
        : conn_(std::move(conn)), m_(std::move(m)) {}

    OutputDesc desc() const override {
        return {m_.name, m_.x, m_.y, m_.x + m_.width, m_.y + m_.height, m_.rotation};
    }

    std::expected<std::unique_ptr<OutputDuplication>, SystemError> duplicate_output(
        D3dDevice& device) override {
        const auto& conn = static_cast<XDevice&>(device).connection();
        if (conn->broken())
            return std::unexpected(lost_or(XFailure{0, true}, 0, {}));
        if (static_cast<XDevice&>(device).format().bits_per_pixel != 32) {
            return std::unexpected(
                SystemError{hresult::dxgi_unsupported, "MIT-SHM só com 32 bits por pixel"});
        }
        // Pixels come through MIT-SHM, change notices through DAMAGE, and the changed areas are
        // fetched as XFIXES regions, so all three are required.
        const auto* damage_ext = conn->extension(&xcb_damage_id);
        const auto* fixes_ext = conn->extension(&xcb_xfixes_id);
        if (!conn->extension(&xcb_shm_id) || !damage_ext || !fixes_ext) {
            return std::unexpected(SystemError{hresult::dxgi_unsupported,
                                               "o servidor X não tem MIT-SHM, DAMAGE ou XFIXES"});
        }
        // A client has to announce its version of each extension before using its other requests,
        // so these queries are needed even apart from the check. Regions came with XFIXES 2.
        auto fixes = conn->reply(xcb_xfixes_query_version_reply,
                                 xcb_xfixes_query_version(conn->get(), 5, 0));
        auto damage = conn->reply(xcb_damage_query_version_reply,
                                  xcb_damage_query_version(conn->get(), 1, 1));
        if (!fixes || !damage || (*fixes)->major_version < 2) {
            return std::unexpected(SystemError{hresult::dxgi_unsupported,
                                               "o servidor X não tem DAMAGE 1.1 com XFIXES 2"});
        }
        // The monitor as it is now: a duplication after a mode change takes
        // the new size. (The setup's screen size is the one at connection.)
        auto geometry =
            conn->reply(xcb_get_geometry_reply, xcb_get_geometry(conn->get(), conn->root()));
        if (!geometry)
            return std::unexpected(lost_or(geometry.error(), hresult::e_fail, "GetGeometry"));
        auto monitors = list_monitors(*conn);
        if (!monitors)
            return std::unexpected(lost_or(monitors.error(), hresult::e_fail, "RandR (monitores)"));
        // Found by name, because position and size may have changed since the adapter listed its
        // monitors.
        const auto it = std::find_if(monitors->begin(), monitors->end(),
                                     [&](const XMonitor& m) { return m.name == m_.name; });
        if (it == monitors->end() || it->width <= 0 || it->height <= 0) {
            return std::unexpected(SystemError{hresult::dxgi_not_currently_available,
                                               fmt::format("monitor {} não está ativo", m_.name)});
        }
        m_ = *it;

        // Screen changes arrive as ScreenChangeNotify, CRTC and output changes as RandR's general
        // Notify; XDuplication::note accepts both.
        xcb_randr_select_input(conn->get(), conn->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        const xcb_damage_damage_t d = xcb_generate_id(conn->get());
        const xcb_xfixes_region_t region = xcb_generate_id(conn->get());
        // Starts empty; take_damage refills it for each fetch.
        xcb_xfixes_create_region(conn->get(), region, 0, nullptr);
        // Tracks the whole root, so changes on other monitors wake the duplication too and are cut
        // away later. At this level one notice stands for all damage until the next subtract,
        // which keeps a busy screen from flooding the queue.
        auto created = conn->check(xcb_damage_create_checked(conn->get(), d, conn->root(),
                                                             XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
        if (!created)
            return std::unexpected(lost_or(created.error(), hresult::e_fail, "DAMAGE (criar)"));
        // The duplication now owns the damage object and the region. The RandR lookup relies on
        // create_dxgi_factory having refused servers without RandR 1.5.
        return std::make_unique<XDuplication>(conn, m_, (*geometry)->width, (*geometry)->height, d,
                                              region, damage_ext->first_event,
                                              conn->extension(&xcb_randr_id)->first_event);
    }

  private:
    std::shared_ptr<Connection> conn_;
    XMonitor m_;
};

// Keeps the monitor list as it was when the adapter was enumerated; new monitors appear after
// another enum_adapters.
class XAdapter final : public DxgiAdapter {
  public:
    XAdapter(std::shared_ptr<Connection> conn, std::vector<XMonitor> monitors, PixelFormat format)
        : conn_(std::move(conn)), monitors_(std::move(monitors)), format_(format) {}

    std::string description() const override {
        const xcb_setup_t* s = conn_->setup();
        // The vendor string in the setup data is not null-terminated, so its length has to be
        // given.
        return fmt::format("X {} ({})", conn_->display(),
                           std::string_view(xcb_setup_vendor(s),
                                            static_cast<std::size_t>(xcb_setup_vendor_length(s))));
    }
    std::expected<std::shared_ptr<DxgiOutput>, SystemError> enum_outputs(
        std::uint32_t index) override {
        // The not-found code is how a caller counting up from 0 learns that the list has ended.
        if (index >= monitors_.size())
            return std::unexpected(SystemError{hresult::dxgi_not_found, "sem mais saídas"});
        return std::make_shared<XOutput>(conn_, monitors_[index]);
    }
    std::expected<std::unique_ptr<D3dDevice>, SystemError> create_device() override {
        return std::make_unique<XDevice>(conn_, format_);
    }

  private:
    std::shared_ptr<Connection> conn_;
    std::vector<XMonitor> monitors_;
    PixelFormat format_;
};

class XFactory final : public DxgiFactory {
  public:
    explicit XFactory(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
    std::expected<std::shared_ptr<DxgiAdapter>, SystemError> enum_adapters(
        std::uint32_t index) override {
        // One connection counts as one adapter, so index 0 is the sole valid one.
        if (index > 0)
            return std::unexpected(SystemError{hresult::dxgi_not_found, "sem mais adaptadores"});
        // Worked out once from the root window's depth and visual, then carried by the adapter and
        // device to every staging texture.
        auto format = pixel_format(conn_->setup(), conn_->screen(), conn_->screen()->root_depth,
                                   conn_->screen()->root_visual);
        if (!format)
            return std::unexpected(
                SystemError{hresult::dxgi_unsupported, std::move(format.error())});
        auto monitors = list_monitors(*conn_);
        if (!monitors)
            return std::unexpected(lost_or(monitors.error(), hresult::e_fail, "RandR (monitores)"));
        return std::make_shared<XAdapter>(conn_, std::move(*monitors), *format);
    }

  private:
    std::shared_ptr<Connection> conn_;
};

}  // namespace

SystemError connect_error(const ConnectError& e) {
    return {hresult::dxgi_not_currently_available, e.text};
}

std::expected<std::unique_ptr<DxgiFactory>, SystemError> create_dxgi_factory(
    std::optional<std::string> display) {
    // The objects made from the factory share this connection, which closes when the last of them
    // is gone.
    auto conn = Connection::open(std::move(display));
    if (!conn)
        return std::unexpected(connect_error(conn.error()));
    if (!has_randr_monitors(**conn)) {
        return std::unexpected(
            SystemError{hresult::dxgi_unsupported, "o servidor X não tem RandR 1.5"});
    }
    return std::make_unique<XFactory>(std::move(*conn));
}

}  // namespace zel::platform::x11
