/*
 * Captures one monitor through DXGI output duplication and keeps a CPU copy of its image in
 * frame_. Each next_frame acquires a desktop texture, lets copy_frame bring it over through a
 * staging texture that the CPU can map, and releases it. Where the metadata allows, copy_frame
 * replays the reported moves on the old image and copies just the dirty rectangles.
 * full_copy_needed_ carries over between calls and forces a whole copy when the old image can't
 * serve as a base.
 */
#include "zel/capture/dxgi_capturer.hpp"

#include <fmt/format.h>

#include <limits>

#include "zel/capture/monitors.hpp"

namespace zel::capture {
namespace {

namespace hr = platform::hresult;

// Stands for a call that reported success but returned a null object; the ok code has no case of
// its own, so the kind is Other.
CaptureError no_object() {
    return capture_error_from_hresult({hr::ok, {}});
}

// Summed as reported: overlapping rectangles count twice.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The builtin returns true when the sum wraps. The maximum then stands in, which keeps a huge
    // sum above the half-image limit in copy_frame instead of wrapping to a small one.
    std::uint64_t s = 0;
    return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace

// The output and device are kept beyond setup because next_frame needs both to duplicate again
// after access is lost.
DxgiCapturer::DxgiCapturer(std::shared_ptr<platform::DxgiOutput> output,
                           std::unique_ptr<platform::D3dDevice> device,
                           std::unique_ptr<platform::OutputDuplication> duplication, bool rotated)
    : output_(std::move(output)),
      device_(std::move(device)),
      duplication_(std::move(duplication)),
      rotated_(rotated) {}

std::expected<std::unique_ptr<DxgiCapturer>, CaptureError> DxgiCapturer::create(
    const platform::DisplayApis& apis, std::uint64_t monitor_index) {
    auto outputs = enumerate_dxgi_outputs(apis);
    if (!outputs)
        return std::unexpected(std::move(outputs.error()));
    if (monitor_index >= outputs->size()) {
        return std::unexpected(
            CaptureError::windows(fmt::format("monitor {} não encontrado", monitor_index)));
    }
    DxgiOutputEntry entry = std::move((*outputs)[monitor_index]);
    // The chosen entry has been moved out, so this lets go of the list's hold on the remaining
    // adapters and outputs before duplication starts.
    outputs->clear();

    // The device comes from the adapter that owns the output, as DXGI requires for duplicating it.
    auto device = entry.adapter->create_device();
    if (!device)
        return std::unexpected(capture_error_from_hresult(device.error()));
    if (!*device)
        return std::unexpected(no_object());
    auto duplication = entry.output->duplicate_output(**device);
    if (!duplication)
        return std::unexpected(capture_error_from_hresult(duplication.error()));
    if (!*duplication)
        return std::unexpected(no_object());

    // Rotation values 0 and 1 count as upright. Any other value makes copy_frame take each frame
    // in full and leave the rectangles unread.
    const bool rotated = entry.info.rotation != 0 && entry.info.rotation != 1;
    return std::unique_ptr<DxgiCapturer>(new DxgiCapturer(
        std::move(entry.output), std::move(*device), std::move(*duplication), rotated));
}

std::expected<std::unique_ptr<DxgiCapturer>, CaptureError> DxgiCapturer::create(
    std::uint64_t monitor_index) {
    return create(platform::system_display_apis(), monitor_index);
}

std::expected<bool, CaptureError> DxgiCapturer::next_frame(std::uint32_t wait_ms) {
    auto acquired = duplication_->acquire_next_frame(wait_ms);
    if (!acquired) {
        const auto& e = acquired.error();
        if (e.code == hr::dxgi_wait_timeout)
            return false;
        // Lost access is repaired here by duplicating the output again. The call still answers
        // false, as no frame was acquired. If duplication fails, the old object stays in place and
        // the error goes to the caller.
        if (e.code == hr::dxgi_access_lost) {
            auto again = output_->duplicate_output(*device_);
            if (!again)
                return std::unexpected(capture_error_from_hresult(again.error()));
            if (!*again)
                return std::unexpected(no_object());
            duplication_ = std::move(*again);
            staging_.reset();
            // The image may have missed changes while access was lost, and the new duplication's
            // rectangles need not list them.
            full_copy_needed_ = true;
            return false;
        }
        return std::unexpected(capture_error_from_hresult(e));
    }

    // A last_present_time of 0 counts as no new image: the copy is skipped, but the frame was
    // acquired and must still be released below. Early returns inside copy_frame come back here
    // too, so its errors don't leave the frame held.
    std::expected<bool, CaptureError> result = acquired->last_present_time == 0
                                                   ? std::expected<bool, CaptureError>(false)
                                                   : copy_frame(*acquired);
    // Our reference to the texture goes before the frame is handed back. A failed release replaces
    // the result, even a successful copy.
    acquired->resource.reset();
    if (auto released = duplication_->release_frame(); !released) {
        return std::unexpected(capture_error_from_hresult(released.error()));
    }
    return result;
}

std::expected<bool, CaptureError> DxgiCapturer::copy_frame(
    const platform::AcquiredFrame& acquired) {
    if (!acquired.resource)
        return std::unexpected(CaptureError::windows("frame sem textura"));
    platform::DesktopTexture& texture = *acquired.resource;
    const std::uint32_t w = texture.width();
    const std::uint32_t h = texture.height();

    if (!staging_ || staging_->width() != w || staging_->height() != h) {
        // Emptied first, so a failed creation leaves no texture of the wrong size behind.
        staging_.reset();
        auto created = device_->create_staging_texture(w, h);
        if (!created)
            return std::unexpected(capture_error_from_hresult(created.error()));
        if (!*created)
            return std::unexpected(no_object());
        staging_ = std::move(*created);
        full_copy_needed_ = true;
    }

    bool full = false;
    if (!frame_ || frame_->width != w || frame_->height != h) {
        full = true;
        frame_.emplace();
        // Rows are packed at 4 bytes per pixel, so a 1920-pixel row has a stride of 7680.
        frame_->data.assign(std::size_t{4} * w * h, 0);
        frame_->width = w;
        frame_->height = h;
        // Without metadata there are no rectangles to go by.
        frame_->stride = std::uint64_t{4} * w;
    } else if (acquired.total_metadata_buffer_size == 0 || full_copy_needed_ || rotated_) {
        full = true;
    } else {
        if (auto r = duplication_->get_frame_move_rects(move_buffer_); !r) {
            return std::unexpected(capture_error_from_hresult(r.error()));
        }
        moves_ = clip_move_rects(move_buffer_, w, h);
        if (auto r = duplication_->get_frame_dirty_rects(dirty_buffer_); !r) {
            return std::unexpected(capture_error_from_hresult(r.error()));
        }
        dirty_ = clip_dirty_rects(dirty_buffer_, w, h);
        // Dirty and moved areas are summed to choose the cheaper path. At 1920 x 1080 the limit is
        // 1036800 pixels, so 1036801 changed pixels mean a full copy.
        std::uint64_t changed = 0;
        for (const auto& r : dirty_)
            changed = saturating_add(changed, r.area());
        for (const auto& m : moves_) {
            changed = saturating_add(changed, m.dst.area());
            // A move from outside the image cannot be replayed on the CPU copy.
            if (!m.source_within(w, h))
                full = true;
        }
        // More than half of W x H; exactly half stays partial.
        if (changed > std::uint64_t{w} * h / 2)
            full = true;
    }

    if (full) {
        device_->copy_resource(*staging_, texture);
    } else {
        // Moves need no transfer from the GPU: their pixels are already in frame_ and get shifted
        // there after mapping.
        for (const auto& r : dirty_) {
            device_->copy_subresource_region(
                *staging_, texture,
                {static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top),
                 static_cast<std::int32_t>(r.right), static_cast<std::int32_t>(r.bottom)});
        }
    }

    auto mapped = staging_->map();
    if (!mapped)
        return std::unexpected(capture_error_from_hresult(mapped.error()));
    // The mapped row pitch may exceed 4 * w, so source and destination carry separate strides.
    // Null data becomes an empty span, which copy_dirty_rect refuses for a rectangle with area.
    const ConstImageBytes src{
        {mapped->data, mapped->data ? mapped->row_pitch * h : 0}, w, h, mapped->row_pitch};
    const ImageBytes dst{frame_->data, w, h, frame_->stride};
    bool copied = true;
    if (full) {
        copied = copy_dirty_rect(dst, src, {0, 0, w, h});
    } else {
        // Moves come first because they read the previous image; dirty pixels written earlier
        // could be carried along or overwritten. The call stands left of &&, so it runs even after
        // an earlier failure.
        for (const auto& m : moves_)
            copied = apply_move_rect(dst, m, scratch_) && copied;
        for (const auto& r : dirty_)
            copied = copy_dirty_rect(dst, src, r) && copied;
    }
    // Unmapped before the check so that both outcomes leave the staging texture free for the next
    // copy.
    staging_->unmap();
    if (!copied) {
        // The mapped rows are shorter than the image: keep the old image and
        // copy in full next time.
        full_copy_needed_ = true;
        return std::unexpected(CaptureError::windows("textura mapeada menor que a imagem"));
    }
    full_copy_needed_ = false;
    return true;
}

}  // namespace zel::capture
