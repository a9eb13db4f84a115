#pragma once
// Our video to a real browser: once DTLS is up and the offer's video section
// is known, one encoded frame every 33 ms, a keyframe first and whenever
// the browser asks for one.

#include <chrono>
#include <optional>

#include "h264_codec.hpp"
#include "zel/rtc/endpoint.hpp"

namespace zel::rtc::test {

class VideoFeed {
  public:
    using Clock = std::chrono::steady_clock;

    VideoFeed(int width, int height, int bitrate) : encoder_(width, height, bitrate) {}

    // Takes the events that start the feed and those that ask for a keyframe.
    void on_event(const Event& e) {
        if (std::holds_alternative<event::Connected>(e)) {
            connected_ = true;
            next_frame_ = Clock::now();
        } else if (auto* m = std::get_if<event::MediaAdded>(&e)) {
            if (m->kind == MediaKind::Video) {
                video_ = m->mid;
            }
        } else if (std::holds_alternative<event::KeyframeRequest>(e)) {
            keyframe_asked_ = true;
        }
    }

    // Writes the frame that is due, if one is.
    void write_due(Endpoint& ep) {
        if (!connected_ || !video_ || Clock::now() < next_frame_) {
            return;
        }
        auto unit = encoder_.encode(frame_, keyframe_asked_ || frame_ == 0);
        keyframe_asked_ = false;
        if (!unit.empty()) {
            auto w = ep.write_media(*video_, 0, Clock::now(),
                                    static_cast<std::uint64_t>(frame_) * 3000, 90000, unit);
            if (!w && !write_error_) {
                write_error_ = w.error();
            }
        }
        ++frame_;
        next_frame_ += std::chrono::milliseconds(33);
    }

    bool connected() const { return connected_; }
    // The first write the endpoint refused.
    const std::optional<Error>& write_error() const { return write_error_; }

  private:
    TestEncoder encoder_;
    std::optional<Mid> video_;
    bool connected_ = false;
    bool keyframe_asked_ = false;
    int frame_ = 0;
    Clock::time_point next_frame_ = Clock::now();
    std::optional<Error> write_error_;
};

}  // namespace zel::rtc::test
