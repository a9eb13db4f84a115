// Sending side of the video path: packetise H.264 access units into RTP and
// protect each packet with SRTP, as write_video does. Packetising alone is
// the anchor. The stream is the one the host sends: our encoder at its
// default settings (4 Mbit/s target, 30 frames/s) on a 1080p synthetic
// desktop, one second of it: an IDR picture, then typing, then scrolling.
// The counters state what that stream really is (its bytes per unit, its
// rate at 30 frames/s, the IDR picture's size) beside packets/s and Mbit/s
// of SRTP output.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstring>
#include <optional>

#include "desktop_content.hpp"
#include "zel/encode/h264_encoder.hpp"
#include "zel/rtc/rtp_h264.hpp"
#include "zel/rtc/srtp.hpp"

namespace {

using namespace zel::rtc;

constexpr int kUnits = 30;
constexpr double kFps = 30.0;

// Empty when the encoder fails; the benchmarks then report the error.
const std::vector<std::vector<std::uint8_t>>& stream() {
    static const auto units = [] {
        std::vector<std::vector<std::uint8_t>> out;
        auto encoder = zel::encode::H264Encoder::create(4'000'000, static_cast<float>(kFps));
        if (!encoder) {
            return out;
        }
        bench_video::Desktop desktop(1920, 1080);
        for (int i = 0; i < kUnits; ++i) {
            if (i > 0 && i < kUnits / 2) {
                desktop.type_step(i);
            } else if (i > 0) {
                desktop.scroll_step(i);
            }
            auto au = encoder->encode(desktop.view());
            if (!au) {
                out.clear();
                return out;
            }
            out.push_back(std::move(*au));
        }
        return out;
    }();
    return units;
}

SrtpKeys keys(SrtpProfile profile) {
    SrtpKeys k;
    k.profile = profile;
    std::size_t n = srtp_key_length(profile) + srtp_salt_length(profile);
    for (std::size_t i = 0; i < n; ++i) {
        k.local.push_back(static_cast<std::uint8_t>(i * 7 + 1));
        k.remote.push_back(static_cast<std::uint8_t>(i * 11 + 3));
    }
    return k;
}

void run(benchmark::State& state, std::optional<SrtpProfile> profile) {
    const auto& units = stream();
    if (units.empty()) {
        state.SkipWithError("encoder");
        return;
    }
    H264Packetizer packetizer(H264PacketizerConfig{0x11223344, 1, 7, 96, 1184});
    std::optional<SrtpSession> srtp;
    if (profile) {
        srtp.emplace(*SrtpSession::create(keys(*profile)));
    }
    std::vector<std::vector<std::uint8_t>> packets;
    std::uint64_t pts = 0;
    std::size_t next = 0;
    std::int64_t sent = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        packets.clear();
        packetizer.packetize(units[next], pts, packets);
        next = (next + 1) % units.size();
        pts += 3000;
        for (auto& p : packets) {
            if (srtp && !srtp->protect_rtp(p)) {
                state.SkipWithError("protect");
                return;
            }
            bytes += static_cast<std::int64_t>(p.size());
        }
        sent += static_cast<std::int64_t>(packets.size());
        benchmark::DoNotOptimize(packets.data());
    }
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["Mbit/s"] =
        benchmark::Counter(static_cast<double>(bytes) * 8 / 1e6, benchmark::Counter::kIsRate);
    std::size_t total = 0;
    for (const auto& u : units) {
        total += u.size();
    }
    state.counters["kB/unit"] =
        static_cast<double>(total) / static_cast<double>(units.size()) / 1000;
    state.counters["IDR_kB"] = static_cast<double>(units.front().size()) / 1000;
    state.counters["stream_Mbit/s@30fps"] =
        static_cast<double>(total) * 8 / 1e6 * kFps / static_cast<double>(units.size());
    state.counters["units/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Packetise(benchmark::State& state) {
    run(state, std::nullopt);
}
void BM_PacketiseSrtpAesCmSha1(benchmark::State& state) {
    run(state, SrtpProfile::Aes128CmSha1_80);
}
void BM_PacketiseSrtpAesGcm(benchmark::State& state) {
    run(state, SrtpProfile::AeadAes128Gcm);
}

// One 1200-byte RTP packet (12-byte header, 1188 bytes of payload), the
// size our packetiser writes, protected again and again with the sequence
// number moving on. Anchors: libsrtp2 called directly on a buffer (our
// wrapper's own cost), and raw OpenSSL AES-128-GCM with the header as
// associated data and a 16-byte tag (the cipher's cost).
constexpr std::size_t kPacket = 1200;
constexpr std::size_t kHeader = 12;

std::vector<std::uint8_t> rtp_packet() {
    std::vector<std::uint8_t> p(kPacket);
    p[0] = 0x80;
    p[1] = 96;
    p[8] = 0x11;
    p[9] = 0x22;
    p[10] = 0x33;
    p[11] = 0x44;
    for (std::size_t i = kHeader; i < kPacket; ++i) {
        p[i] = static_cast<std::uint8_t>(i * 31);
    }
    return p;
}

void set_seq(std::uint8_t* p, std::uint16_t seq) {
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
}

void packet_counters(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Packet1200_ZelSrtpGcm(benchmark::State& state) {
    auto srtp = SrtpSession::create(keys(SrtpProfile::AeadAes128Gcm));
    auto p = rtp_packet();
    std::uint16_t seq = 0;
    for (auto _ : state) {
        p.resize(kPacket);
        set_seq(p.data(), seq++);
        if (!srtp->protect_rtp(p)) {
            state.SkipWithError("protect");
            return;
        }
        benchmark::DoNotOptimize(p.data());
    }
    packet_counters(state);
}

void BM_Packet1200_RawLibsrtpGcm(benchmark::State& state) {
    auto k = keys(SrtpProfile::AeadAes128Gcm);
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = k.local.data();
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    // Creating a session runs srtp_init once for the process.
    if (!SrtpSession::create(k)) {
        state.SkipWithError("srtp_init");
        return;
    }
    srtp_t ctx = nullptr;
    if (srtp_create(&ctx, &policy) != srtp_err_status_ok) {
        state.SkipWithError("srtp_create");
        return;
    }
    auto p = rtp_packet();
    p.resize(kPacket + SRTP_MAX_TRAILER_LEN);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        set_seq(p.data(), seq++);
        int len = static_cast<int>(kPacket);
        if (srtp_protect(ctx, p.data(), &len) != srtp_err_status_ok) {
            state.SkipWithError("srtp_protect");
            break;
        }
        benchmark::DoNotOptimize(p.data());
    }
    srtp_dealloc(ctx);
    packet_counters(state);
}

void BM_Packet1200_OpenSslGcm(benchmark::State& state) {
    auto k = keys(SrtpProfile::AeadAes128Gcm);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k.local.data(), nullptr);
    std::array<std::uint8_t, 12> iv{};
    std::memcpy(iv.data(), k.local.data() + 16, iv.size());
    auto p = rtp_packet();
    p.resize(kPacket + 16);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        set_seq(p.data(), seq);
        // A fresh nonce per packet, as SRTP derives one from the index.
        iv[11] = static_cast<std::uint8_t>(seq);
        iv[10] = static_cast<std::uint8_t>(seq++ >> 8);
        int out = 0;
        bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1;
        ok = ok && EVP_EncryptUpdate(ctx, nullptr, &out, p.data(), kHeader) == 1;
        ok = ok && EVP_EncryptUpdate(ctx, p.data() + kHeader, &out, p.data() + kHeader,
                                     static_cast<int>(kPacket - kHeader)) == 1;
        ok = ok && EVP_EncryptFinal_ex(ctx, p.data() + kPacket, &out) == 1;
        ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p.data() + kPacket) == 1;
        if (!ok) {
            state.SkipWithError("EVP");
            break;
        }
        benchmark::DoNotOptimize(p.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    packet_counters(state);
}

BENCHMARK(BM_Packet1200_ZelSrtpGcm);
BENCHMARK(BM_Packet1200_RawLibsrtpGcm);
BENCHMARK(BM_Packet1200_OpenSslGcm);
BENCHMARK(BM_Packetise);
BENCHMARK(BM_PacketiseSrtpAesCmSha1);
BENCHMARK(BM_PacketiseSrtpAesGcm);

}  // namespace
