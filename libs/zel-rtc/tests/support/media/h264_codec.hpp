/*
 * Gives tests real H.264 without a camera or a file. TestEncoder draws a repeatable picture from a
 * frame index and compresses it, has_idr tells whether a unit holds a keyframe, and TestDecoder
 * turns a unit back into a picture and hashes it. Both codecs keep reference pictures between
 * calls, so units must be decoded in the order they were encoded, starting with a keyframe.
 */
#pragma once
// OpenH264 encoder and decoder for tests: a moving synthetic picture in,
// Annex B access units out; access units in, a digest of each picture out.

#include <wels/codec_api.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zel::rtc::test {

class TestEncoder {
  public:
    TestEncoder(int width, int height, int bitrate = 2000000) : width_(width), height_(height) {
        WelsCreateSVCEncoder(&encoder_);
        SEncParamExt p{};
        encoder_->GetDefaultParams(&p);
        p.iUsageType = CAMERA_VIDEO_REAL_TIME;
        p.iPicWidth = width;
        p.iPicHeight = height;
        p.fMaxFrameRate = 30;
        p.iTargetBitrate = bitrate;
        p.iRCMode = RC_BITRATE_MODE;
        p.bEnableFrameSkip = false;
        // With no intra period and no scene change detection, keyframes after the first picture
        // come from encode() being asked for one, so tests control where they fall.
        p.uiIntraPeriod = 0;
        p.bEnableSceneChangeDetect = false;
        p.iMultipleThreadIdc = 1;
        p.iSpatialLayerNum = 1;
        p.sSpatialLayers[0].iVideoWidth = width;
        p.sSpatialLayers[0].iVideoHeight = height;
        p.sSpatialLayers[0].fFrameRate = 30;
        p.sSpatialLayers[0].iSpatialBitrate = bitrate;
        p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        encoder_->InitializeExt(&p);
        // I420 size: one byte of luma per pixel plus two quarter-size chroma planes. 640x480 takes
        // 307200 + 2 * 76800 = 460800 bytes. The plane offsets in encode() assume even dimensions.
        yuv_.resize(static_cast<std::size_t>(width * height * 3 / 2));
    }
    ~TestEncoder() {
        encoder_->Uninitialize();
        WelsDestroySVCEncoder(encoder_);
    }
    TestEncoder(const TestEncoder&) = delete;
    TestEncoder& operator=(const TestEncoder&) = delete;

    // Frame `index` of a picture with texture that moves; empty if skipped.
    std::vector<std::uint8_t> encode(int index, bool keyframe = false) {
        auto w = static_cast<std::size_t>(width_);
        auto h = static_cast<std::size_t>(height_);
        // Restarted for each frame, so a given index draws the same picture in every run. The
        // noise stays in place while the pattern under it moves.
        std::uint32_t seed = 12345;
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                seed = seed * 1103515245u + 12345u;
                // The pattern shifts by 4 pixels per frame, with noise of 0 to 15 on top; sums
                // past 255 wrap. For index 1 the pixel at (0, 0) is (4 ^ 0) + 3 = 7.
                yuv_[y * w + x] = static_cast<std::uint8_t>(
                    ((x + static_cast<std::size_t>(index) * 4) ^ y) + ((seed >> 24) & 15));
            }
        }
        for (std::size_t i = w * h; i < yuv_.size(); ++i) {
            // Chroma stays within 128 to 143, close to grey, and shifts by one sample per frame.
            yuv_[i] = static_cast<std::uint8_t>(128 + (i + static_cast<std::size_t>(index)) % 16);
        }
        if (keyframe) {
            encoder_->ForceIntraFrame(true);
        }
        SSourcePicture pic{};
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = width_;
        pic.iPicHeight = height_;
        pic.iStride[0] = width_;
        pic.iStride[1] = pic.iStride[2] = width_ / 2;
        pic.pData[0] = yuv_.data();
        pic.pData[1] = yuv_.data() + w * h;
        // V follows U, which takes w * h / 4 bytes. At 640x480, U starts at 307200 and V at
        // 384000.
        pic.pData[2] = yuv_.data() + w * h + w * h / 4;
        // In milliseconds: 33 per frame matches the 30 frames per second set above.
        pic.uiTimeStamp = index * 33;
        SFrameBSInfo info{};
        std::vector<std::uint8_t> out;
        if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess ||
            info.eFrameType == videoFrameTypeSkip) {
            return out;
        }
        for (int l = 0; l < info.iLayerNum; ++l) {
            const auto& layer = info.sLayerInfo[l];
            std::size_t size = 0;
            for (int n = 0; n < layer.iNalCount; ++n) {
                // A layer's NAL units lie back to back in pBsBuf, start codes included, so the sum
                // of their lengths is the number of bytes to copy.
                size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
            }
            out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
        return out;
    }

  private:
    ISVCEncoder* encoder_ = nullptr;
    int width_;
    int height_;
    std::vector<std::uint8_t> yuv_;
};

inline bool has_idr(const std::vector<std::uint8_t>& unit) {
    for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
        // The low five bits of the byte after a start code are the NAL type, and 5 is an IDR
        // slice: 0x65 & 0x1F = 5, while 0x67 gives 7, a parameter set. A four-byte start code
        // matches too, through its last three bytes.
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

class TestDecoder {
  public:
    TestDecoder() {
        WelsCreateDecoder(&decoder_);
        SDecodingParam p{};
        p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        decoder_->Initialize(&p);
    }
    ~TestDecoder() {
        decoder_->Uninitialize();
        WelsDestroyDecoder(decoder_);
    }
    TestDecoder(const TestDecoder&) = delete;
    TestDecoder& operator=(const TestDecoder&) = delete;

    // A digest of the decoded picture; nullopt when no picture came out.
    std::optional<std::uint64_t> decode(const std::vector<std::uint8_t>& unit) {
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        auto r =
            decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
        // A status of 1 means a picture is ready; the planes are read only then.
        if (r != dsErrorFree || info.iBufferStatus != 1) {
            return std::nullopt;
        }
        const auto& b = info.UsrData.sSystemBuffer;
        std::uint64_t hash = 1469598103934665603ull;
        for (int plane = 0; plane < 3; ++plane) {
            int w = plane == 0 ? b.iWidth : b.iWidth / 2;
            int h = plane == 0 ? b.iHeight : b.iHeight / 2;
            // Rows can be padded, so they are stepped by stride but hashed only up to the
            // picture's width, which keeps padding out of the digest. U and V share the second
            // stride.
            int stride = b.iStride[plane == 0 ? 0 : 1];
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    hash = (hash ^ planes[plane][y * stride + x]) * 1099511628211ull;
                }
            }
        }
        return hash;
    }

  private:
    ISVCDecoder* decoder_ = nullptr;
};

}  // namespace zel::rtc::test
