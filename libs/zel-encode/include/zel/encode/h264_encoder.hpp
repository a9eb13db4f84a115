#pragma once
// H.264 encoding of captured BGRA frames for the operator's video track:
// each frame is converted to I420 and handed to OpenH264, tuned for real-time
// screen content. Results are Annex B byte streams as OpenH264 writes them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zel/encode/frame.hpp"

namespace zel::encode {

// The encoder's only error: one inner text, shown inside
// "erro de codificação: {}".
struct [[nodiscard]] EncodeError {
    std::string text;
    friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

std::string to_text(const EncodeError& error);

class H264Encoder {
  public:
    // Creates the OpenH264 instance (parameterised at the first encode) and
    // takes the machine's parallelism as the conversion's thread count.
    [[nodiscard]] static std::expected<H264Encoder, EncodeError> create(std::uint32_t bitrate_bps, float max_fps);

    H264Encoder(H264Encoder&&) noexcept;
    H264Encoder& operator=(H264Encoder&&) noexcept;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;
    ~H264Encoder();

    // Encodes the frame at its own size rounded down to even numbers. An empty
    // result means OpenH264 produced nothing for this picture.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, EncodeError> encode(const FrameView& frame);

    // Encodes the frame as a picture of (dst_w & ~1) x (dst_h & ~1), scaled
    // down when smaller. A change of picture size reconfigures OpenH264 and
    // makes the next picture an IDR picture.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, EncodeError> encode_scaled(const FrameView& frame,
                                                                        std::uint64_t dst_w,
                                                                        std::uint64_t dst_h);

    // The next encoded picture is an IDR picture.
    void force_keyframe();

    std::size_t conversion_threads() const;

  private:
    struct State;
    explicit H264Encoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The NAL unit type (low 5 bits of the header byte) of every NAL unit after a
// 3- or 4-byte start code in an Annex B buffer, in order. Type 5 is a slice
// of an IDR picture.
std::vector<std::uint8_t> nal_unit_types(std::span<const std::uint8_t> annex_b);

}  // namespace zel::encode
