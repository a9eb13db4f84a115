#pragma once
// Scripted stand-ins for the display layer: a desktop image the "GPU" holds,
// frames the duplication hands out one by one, and a GDI screen.

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zel/platform/display_apis.hpp"

namespace zel::capture::testing {

using platform::SystemError;
using platform::SystemMoveRect;
using platform::SystemRect;

// An image of BGRA pixels.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    Image() = default;
    Image(std::uint32_t w, std::uint32_t h)
        : width(w), height(h), pixels(std::size_t{4} * w * h, 0) {}
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return pixels.data() + (std::size_t{y} * width + x) * 4;
    }
    // Each pixel gets a value of its own, so that any misplaced byte shows.
    void pattern(std::uint8_t seed) {
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                auto* p = at(x, y);
                p[0] = static_cast<std::uint8_t>(x + seed);
                p[1] = static_cast<std::uint8_t>(y * 3 + seed);
                p[2] = static_cast<std::uint8_t>((x ^ y) + seed);
                p[3] = 0xFF;
            }
    }
    void fill(std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b, std::uint8_t v) {
        for (std::uint32_t y = t; y < b; ++y)
            for (std::uint32_t x = l; x < r; ++x)
                std::memset(at(x, y), v, 4);
    }
};

// One AcquireNextFrame outcome, then what the frame's later calls report.
struct ScriptedFrame {
    std::optional<SystemError> acquire_error;
    std::int64_t last_present_time = 1;
    std::uint32_t metadata_size = 1;
    bool has_resource = true;
    std::vector<SystemMoveRect> moves;
    std::vector<SystemRect> dirty;
    std::optional<SystemError> moves_error;
    std::optional<SystemError> dirty_error;
    std::optional<SystemError> release_error;

    static ScriptedFrame error(std::uint32_t code) {
        return {.acquire_error = SystemError{code, "falha simulada"}};
    }
};

struct FakeDxgiState {
    Image desktop;                     // what the duplication shows
    std::deque<ScriptedFrame> frames;  // consumed by acquire; empty: timeout
    std::uint32_t row_padding = 64;    // staging row pitch beyond 4 x width
    std::optional<SystemError> factory_error;
    std::optional<SystemError> duplicate_error;  // for every later DuplicateOutput
    bool map_null = false;                       // a map that hands out no rows
    // What happened.
    int duplications = 0;
    int staging_created = 0;
    int full_copies = 0;
    std::vector<SystemRect> region_copies;
    int releases = 0;
    int acquires = 0;
};

class FakeTexture final : public platform::DesktopTexture {
  public:
    explicit FakeTexture(std::shared_ptr<FakeDxgiState> s) : s_(std::move(s)) {}
    std::uint32_t width() const override { return s_->desktop.width; }
    std::uint32_t height() const override { return s_->desktop.height; }
    std::shared_ptr<FakeDxgiState> s_;
};

class FakeStaging final : public platform::StagingTexture {
  public:
    FakeStaging(std::shared_ptr<FakeDxgiState> s, std::uint32_t w, std::uint32_t h)
        : s_(std::move(s)),
          w_(w),
          h_(h),
          pitch_(std::size_t{4} * w + s_->row_padding),
          bytes_(pitch_ * h, 0xEE) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    std::expected<platform::MappedTexture, SystemError> map() override {
        if (s_->map_null)
            return platform::MappedTexture{nullptr, pitch_};
        return platform::MappedTexture{bytes_.data(), pitch_};
    }
    void unmap() override {}
    void copy_row_part(const Image& src, std::uint32_t l, std::uint32_t t, std::uint32_t r,
                       std::uint32_t b) {
        for (std::uint32_t y = t; y < b && y < h_ && y < src.height; ++y)
            for (std::uint32_t x = l; x < r && x < w_ && x < src.width; ++x)
                std::memcpy(bytes_.data() + y * pitch_ + 4 * x,
                            src.pixels.data() + (std::size_t{y} * src.width + x) * 4, 4);
    }

  private:
    std::shared_ptr<FakeDxgiState> s_;
    std::uint32_t w_, h_;
    std::size_t pitch_;
    std::vector<std::uint8_t> bytes_;
};

class FakeDevice final : public platform::D3dDevice {
  public:
    explicit FakeDevice(std::shared_ptr<FakeDxgiState> s) : s_(std::move(s)) {}
    std::expected<std::unique_ptr<platform::StagingTexture>, SystemError> create_staging_texture(
        std::uint32_t w, std::uint32_t h) override {
        ++s_->staging_created;
        return std::make_unique<FakeStaging>(s_, w, h);
    }
    void copy_resource(platform::StagingTexture& dst, platform::DesktopTexture&) override {
        ++s_->full_copies;
        static_cast<FakeStaging&>(dst).copy_row_part(s_->desktop, 0, 0, s_->desktop.width,
                                                     s_->desktop.height);
    }
    void copy_subresource_region(platform::StagingTexture& dst, platform::DesktopTexture&,
                                 const SystemRect& box) override {
        s_->region_copies.push_back(box);
        static_cast<FakeStaging&>(dst).copy_row_part(
            s_->desktop, static_cast<std::uint32_t>(box.left), static_cast<std::uint32_t>(box.top),
            static_cast<std::uint32_t>(box.right), static_cast<std::uint32_t>(box.bottom));
    }

  private:
    std::shared_ptr<FakeDxgiState> s_;
};

class FakeDuplication final : public platform::OutputDuplication {
  public:
    explicit FakeDuplication(std::shared_ptr<FakeDxgiState> s) : s_(std::move(s)) {}
    std::expected<platform::AcquiredFrame, SystemError> acquire_next_frame(std::uint32_t) override {
        ++s_->acquires;
        if (s_->frames.empty())
            return std::unexpected(SystemError{platform::hresult::dxgi_wait_timeout, "tempo"});
        held_ = std::move(s_->frames.front());
        s_->frames.pop_front();
        if (held_.acquire_error)
            return std::unexpected(*held_.acquire_error);
        platform::AcquiredFrame f{held_.last_present_time, held_.metadata_size, nullptr};
        if (held_.has_resource)
            f.resource = std::make_shared<FakeTexture>(s_);
        return f;
    }
    std::expected<void, SystemError> get_frame_move_rects(
        std::vector<SystemMoveRect>& out) override {
        if (held_.moves_error)
            return std::unexpected(*held_.moves_error);
        out = held_.moves;
        return {};
    }
    std::expected<void, SystemError> get_frame_dirty_rects(std::vector<SystemRect>& out) override {
        if (held_.dirty_error)
            return std::unexpected(*held_.dirty_error);
        out = held_.dirty;
        return {};
    }
    std::expected<void, SystemError> release_frame() override {
        ++s_->releases;
        if (held_.release_error)
            return std::unexpected(*held_.release_error);
        return {};
    }

  private:
    std::shared_ptr<FakeDxgiState> s_;
    ScriptedFrame held_;
};

class FakeOutput final : public platform::DxgiOutput {
  public:
    FakeOutput(std::shared_ptr<FakeDxgiState> s, platform::OutputDesc d)
        : s_(std::move(s)), d_(std::move(d)) {}
    platform::OutputDesc desc() const override { return d_; }
    std::expected<std::unique_ptr<platform::OutputDuplication>, SystemError> duplicate_output(
        platform::D3dDevice&) override {
        if (s_->duplicate_error)
            return std::unexpected(*s_->duplicate_error);
        ++s_->duplications;
        return std::make_unique<FakeDuplication>(s_);
    }

  private:
    std::shared_ptr<FakeDxgiState> s_;
    platform::OutputDesc d_;
};

struct FakeAdapterSpec {
    std::string description;
    std::vector<platform::OutputDesc> outputs;
    std::optional<SystemError> enum_outputs_error;  // instead of the output after the listed ones
};

class FakeAdapter final : public platform::DxgiAdapter {
  public:
    FakeAdapter(std::shared_ptr<FakeDxgiState> s, FakeAdapterSpec spec)
        : s_(std::move(s)), spec_(std::move(spec)) {}
    std::string description() const override { return spec_.description; }
    std::expected<std::shared_ptr<platform::DxgiOutput>, SystemError> enum_outputs(
        std::uint32_t i) override {
        if (i < spec_.outputs.size())
            return std::make_shared<FakeOutput>(s_, spec_.outputs[i]);
        if (spec_.enum_outputs_error)
            return std::unexpected(*spec_.enum_outputs_error);
        return std::unexpected(SystemError{platform::hresult::dxgi_not_found, "fim"});
    }
    std::expected<std::unique_ptr<platform::D3dDevice>, SystemError> create_device() override {
        return std::make_unique<FakeDevice>(s_);
    }

  private:
    std::shared_ptr<FakeDxgiState> s_;
    FakeAdapterSpec spec_;
};

class FakeFactory final : public platform::DxgiFactory {
  public:
    FakeFactory(std::shared_ptr<FakeDxgiState> s, std::vector<FakeAdapterSpec> adapters)
        : s_(std::move(s)), adapters_(std::move(adapters)) {}
    std::expected<std::shared_ptr<platform::DxgiAdapter>, SystemError> enum_adapters(
        std::uint32_t i) override {
        if (i < adapters_.size())
            return std::make_shared<FakeAdapter>(s_, adapters_[i]);
        return std::unexpected(SystemError{platform::hresult::dxgi_not_found, "fim"});
    }

  private:
    std::shared_ptr<FakeDxgiState> s_;
    std::vector<FakeAdapterSpec> adapters_;
};

struct FakeGdiState {
    // The virtual desktop's pixels, with its top-left corner at (origin_x, origin_y).
    Image screen;
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
    std::vector<std::optional<platform::GdiMonitorInfo>> monitors;
    bool dc_unavailable = false;
    std::optional<SystemError> blt_error;
    std::optional<SystemError> dib_error;
    bool dib_without_memory = false;
    std::vector<std::pair<std::int32_t, std::int32_t>> blt_origins;
};

class FakeDib final : public platform::DibSection {
  public:
    FakeDib(std::size_t bytes) : bits_(bytes, 0) {}
    std::span<std::uint8_t> bits() override { return bits_; }
    std::vector<std::uint8_t> bits_;
};

class FakeScreenDc final : public platform::ScreenDc {
  public:
    explicit FakeScreenDc(std::shared_ptr<FakeGdiState> s) : s_(std::move(s)) {}
    std::expected<void, SystemError> bit_blt(platform::DibSection& dst, std::int32_t x,
                                             std::int32_t y, std::int32_t w,
                                             std::int32_t h) override {
        s_->blt_origins.emplace_back(x, y);
        if (s_->blt_error)
            return std::unexpected(*s_->blt_error);
        auto& dib = static_cast<FakeDib&>(dst);
        for (std::int32_t r = 0; r < h; ++r)
            std::memcpy(dib.bits_.data() + std::size_t(r) * 4 * std::size_t(w),
                        s_->screen.at(static_cast<std::uint32_t>(x - s_->origin_x),
                                      static_cast<std::uint32_t>(y - s_->origin_y + r)),
                        std::size_t(w) * 4);
        return {};
    }

  private:
    std::shared_ptr<FakeGdiState> s_;
};

class FakeGdi final : public platform::Gdi {
  public:
    explicit FakeGdi(std::shared_ptr<FakeGdiState> s) : s_(std::move(s)) {}
    std::vector<std::optional<platform::GdiMonitorInfo>> enum_display_monitors() override {
        return s_->monitors;
    }
    std::expected<std::unique_ptr<platform::DibSection>, SystemError> create_dib_section(
        std::int32_t w, std::int32_t h) override {
        if (s_->dib_error)
            return std::unexpected(*s_->dib_error);
        return std::make_unique<FakeDib>(
            s_->dib_without_memory ? 0 : std::size_t(4) * std::size_t(w) * std::size_t(h));
    }
    std::unique_ptr<platform::ScreenDc> get_screen_dc() override {
        if (s_->dc_unavailable)
            return nullptr;
        return std::make_unique<FakeScreenDc>(s_);
    }

  private:
    std::shared_ptr<FakeGdiState> s_;
};

// The layer's entry points over the fakes; with no adapter DXGI enumerates
// nothing, as on a machine where only GDI sees the monitors.
struct FakeDisplay {
    std::shared_ptr<FakeDxgiState> dxgi = std::make_shared<FakeDxgiState>();
    std::shared_ptr<FakeGdiState> gdi = std::make_shared<FakeGdiState>();
    std::vector<FakeAdapterSpec> adapters;

    platform::DisplayApis apis() const {
        return {
            [d = dxgi,
             a = adapters]() -> std::expected<std::unique_ptr<platform::DxgiFactory>, SystemError> {
                if (d->factory_error)
                    return std::unexpected(*d->factory_error);
                return std::make_unique<FakeFactory>(d, a);
            },
            [g = gdi]() -> std::unique_ptr<platform::Gdi> { return std::make_unique<FakeGdi>(g); }};
    }
};

inline platform::OutputDesc output(std::string name, std::int32_t l, std::int32_t t, std::int32_t r,
                                   std::int32_t b, std::uint32_t rotation = 1) {
    return {std::move(name), l, t, r, b, rotation};
}

}  // namespace zel::capture::testing
