#pragma once
// A WebRTC endpoint whose outputs the test scripts: the driver's rules can
// then be shown one by one, without a peer.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zel/rtc/endpoint.hpp"

namespace zel::transport::test {

inline rtc::DtlsFingerprint sha256_of(std::uint8_t fill) {
    return {"sha-256", std::vector<std::uint8_t>(32, fill)};
}

struct ScriptedEndpoint : rtc::Endpoint {
    struct Log {
        bool disconnected = false;
        int keyframes = 0;
        int media_writes = 0;
        std::vector<rtc::Candidate> remote_candidates;
        std::vector<rtc::LocalCandidateSpec> local_candidates;
        std::vector<std::vector<std::uint8_t>> channel_writes;
        struct Received {
            rtc::SocketAddr source;
            rtc::SocketAddr destination;
            std::vector<std::uint8_t> data;
        };
        std::vector<Received> received;
        // Each datagram received, and each hold or release of
        // acknowledgements, in order: "d", "hold", "release".
        std::vector<std::string> receive_steps;
    };

    std::deque<rtc::Output> outputs;
    std::map<rtc::ChannelId, rtc::ChannelConfig> channels;
    std::map<rtc::Mid, rtc::MediaInfo> medias;
    std::optional<rtc::DtlsFingerprint> peer_certificate;
    std::optional<bool> channel_accepts = true;  // nullopt: the write fails
    std::optional<rtc::Error> poll_error;  // given once the outputs run out
    std::optional<rtc::Error> receive_error;  // a received datagram fails and ends the endpoint
    bool silent_after_disconnect = false;     // once disconnected, timeouts only and never an error
    std::shared_ptr<Log> log = std::make_shared<Log>();

    void push(rtc::Event event) { outputs.push_back(std::move(event)); }

    rtc::DtlsFingerprint local_fingerprint() const override { return sha256_of(0xAB); }
    const std::string& local_ufrag() const override { return ufrag_; }
    std::expected<rtc::Candidate, rtc::Error> add_local_candidate(const rtc::LocalCandidateSpec& spec) override {
        log->local_candidates.push_back(spec);
        rtc::Candidate c;
        c.foundation = "1";
        c.address = spec.address.ip.to_string();
        c.port = spec.address.port;
        c.type = spec.type;
        return c;
    }
    std::expected<void, rtc::Error> add_remote_candidate(const rtc::Candidate& candidate) override {
        log->remote_candidates.push_back(candidate);
        return {};
    }
    std::expected<std::string, rtc::Error> accept_offer(const rtc::Offer&) override { return "answer-sdp"; }
    rtc::Mid add_media(rtc::MediaKind kind, rtc::Direction direction) override {
        medias["0"] = rtc::MediaInfo{"0", kind, direction, {rtc::Codec{102, "H264", 90000, {}, {}, {}}}};
        added_ = true;
        return "0";
    }
    std::expected<rtc::ChannelId, rtc::Error> add_channel(const rtc::ChannelConfig&) override {
        added_ = true;
        return next_channel_++;
    }
    std::expected<std::optional<rtc::PendingOffer>, rtc::Error> create_offer() override {
        if (!added_)
            return std::optional<rtc::PendingOffer>{};
        return std::optional<rtc::PendingOffer>{rtc::PendingOffer{"offer-sdp", 1}};
    }
    std::expected<void, rtc::Error> accept_answer(const rtc::PendingOffer&, const rtc::Answer&) override { return {}; }
    std::expected<rtc::Output, rtc::Error> poll_output() override {
        if (!outputs.empty()) {
            auto next = std::move(outputs.front());
            outputs.pop_front();
            return next;
        }
        if (poll_error)
            return std::unexpected(*poll_error);
        if (log->disconnected && !silent_after_disconnect)
            return std::unexpected(rtc::Error{rtc::ErrorKind::Disconnected, "desligado"});
        return rtc::Timeout{rtc::Instant{} + std::chrono::hours(1000)};
    }
    std::expected<void, rtc::Error> handle_receive(const rtc::Receive& r, rtc::Instant) override {
        log->received.push_back({r.source, r.destination, {r.data.begin(), r.data.end()}});
        log->receive_steps.push_back("d");
        if (receive_error) {
            log->disconnected = true;
            return std::unexpected(*receive_error);
        }
        return {};
    }
    void hold_acks(bool held) override { log->receive_steps.push_back(held ? "hold" : "release"); }
    std::expected<void, rtc::Error> handle_timeout(rtc::Instant) override { return {}; }
    std::expected<void, rtc::Error> disconnect() override {
        log->disconnected = true;
        return {};
    }
    bool is_alive() const override { return !log->disconnected; }
    std::optional<rtc::MediaInfo> media(const rtc::Mid& mid) const override {
        auto it = medias.find(mid);
        return it == medias.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<rtc::ChannelConfig> channel(rtc::ChannelId id) const override {
        auto it = channels.find(id);
        return it == channels.end() ? std::nullopt : std::optional(it->second);
    }
    std::expected<bool, rtc::Error> write_channel(rtc::ChannelId, bool, std::span<const std::uint8_t> data) override {
        if (!channel_accepts)
            return std::unexpected(rtc::Error{rtc::ErrorKind::Sctp, "falhou"});
        if (*channel_accepts)
            log->channel_writes.emplace_back(data.begin(), data.end());
        return *channel_accepts;
    }
    std::expected<void, rtc::Error> close_channel(rtc::ChannelId) override { return {}; }
    std::expected<void, rtc::Error> write_media(const rtc::Mid&, std::uint8_t, rtc::Instant, std::uint64_t,
                                                std::uint32_t, std::span<const std::uint8_t>) override {
        ++log->media_writes;
        return {};
    }
    std::expected<void, rtc::Error> request_keyframe(const rtc::Mid&) override {
        ++log->keyframes;
        return {};
    }
    std::optional<rtc::DtlsFingerprint> remote_certificate_fingerprint() const override { return peer_certificate; }
    rtc::EndpointStats stats() const override { return {}; }

  private:
    std::string ufrag_ = "ufrag";
    rtc::ChannelId next_channel_ = 0;
    bool added_ = false;
};

}  // namespace zel::transport::test
