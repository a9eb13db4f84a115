#pragma once
// DTLS 1.2 as a sans-IO transport over OpenSSL. Datagrams go in and come out
// whole (a memory BIO that keeps their boundaries); the deadline of the
// handshake's retransmission timer is given as an Instant for the caller to
// arm. Used for DTLS-SRTP: the use_srtp extension, keys from the exporter,
// and the peer certificate's fingerprint checked against a pinned one.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zel/rtc/error.hpp"
#include "zel/rtc/ice_agent.hpp"
#include "zel/rtc/sdp.hpp"

namespace zel::rtc {

// Client is the side of a=setup:active, server that of a=setup:passive.
enum class DtlsRole { Client, Server };

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

// Key and salt lengths of a profile, in bytes.
std::size_t srtp_key_length(SrtpProfile profile);
std::size_t srtp_salt_length(SrtpProfile profile);

// Keys derived from the handshake; zeroed when destroyed.
struct SrtpKeys {
    SrtpProfile profile = SrtpProfile::Aes128CmSha1_80;
    std::vector<std::uint8_t> local;   // key then salt, for what we send
    std::vector<std::uint8_t> remote;  // key then salt, for what we receive
    SrtpKeys() = default;
    SrtpKeys(const SrtpKeys&) = default;
    SrtpKeys& operator=(const SrtpKeys&) = default;
    ~SrtpKeys();
};

// A certificate and its private key, both DER, with the SHA-256 fingerprint.
struct DtlsIdentity {
    std::vector<std::uint8_t> certificate;
    std::vector<std::uint8_t> key;
    DtlsFingerprint fingerprint;
    // A fresh self-signed ECDSA P-256 certificate.
    [[nodiscard]] static std::expected<DtlsIdentity, Error> generate();
    ~DtlsIdentity();
    DtlsIdentity() = default;
    DtlsIdentity(const DtlsIdentity&) = default;
    DtlsIdentity& operator=(const DtlsIdentity&) = default;
    DtlsIdentity(DtlsIdentity&&) = default;
    DtlsIdentity& operator=(DtlsIdentity&&) = default;
};

struct DtlsConfig {
    std::size_t mtu = 1200;
    bool offer_gcm = true;  // AEAD_AES_128_GCM before AES128_CM_SHA1_80
};

enum class DtlsState { New, Handshaking, Connected, Closed, Failed };

namespace dtls_event {
struct Connected {};
struct Closed {};  // close_notify from the peer
}  // namespace dtls_event

class DtlsTransport {
  public:
    [[nodiscard]] static std::expected<std::unique_ptr<DtlsTransport>, Error> create(const DtlsIdentity& identity,
                                                                       DtlsRole role,
                                                                       DtlsConfig config = {});
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // The certificate the peer must present. Checked during the handshake
    // when set before it; a mismatch fails the handshake with an alert.
    void pin_remote_fingerprint(DtlsFingerprint fingerprint);

    // The path's round trip as ICE measured it: a flight is first resent
    // after twice that (50 ms to 1 s; 1 s until told), then after twice the
    // previous wait, up to 3 s.
    void set_round_trip(Duration rtt);

    // The remote address of the pair ICE selected (nominated), or none
    // while there is none: during the handshake, the only source a
    // plaintext alert is taken from, and once set the only source of
    // anything else.
    void set_handshake_peer(std::optional<SocketAddr> peer);

    // The client sends its first flight; the server only waits.
    [[nodiscard]] std::expected<void, Error> start(Instant now);
    // One received DTLS datagram. An error means the connection failed.
    // With its `source`, a plaintext alert during the handshake is taken
    // only from the handshake peer: it carries no authentication, so
    // before there is one, or from anywhere else, it is dropped and
    // counted (a refusal from elsewhere ends the handshake at its time-out).
    [[nodiscard]] std::expected<void, Error> handle_datagram(
        std::span<const std::uint8_t> datagram, Instant now,
        std::optional<SocketAddr> source = std::nullopt);
    [[nodiscard]] std::expected<void, Error> handle_timeout(Instant now);
    std::optional<Instant> timeout() const { return deadline_; }

    [[nodiscard]] std::optional<std::vector<std::uint8_t>> poll_transmit();
    [[nodiscard]] std::optional<std::variant<dtls_event::Connected, dtls_event::Closed>>
    poll_event();
    // Application data received over the connection (for SCTP), one record
    // at a time, oldest first.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> poll_data();
    // The same without a copy: the oldest record, valid until pop_data or
    // the next datagram.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> peek_data() const;
    void pop_data();
    [[nodiscard]] std::expected<void, Error> write(std::span<const std::uint8_t> data);

    // Sends close_notify once; the transport is closed afterwards.
    void close();

    DtlsState state() const { return state_; }
    // Datagrams dropped during the handshake as records it cannot use, or
    // from elsewhere than the handshake peer.
    std::uint64_t discarded() const { return discarded_; }
    // Plaintext alerts dropped during the handshake for their source.
    std::uint64_t stray_alerts() const { return stray_alerts_; }
    DtlsRole role() const { return role_; }
    std::optional<DtlsFingerprint> peer_fingerprint() const { return peer_fingerprint_; }
    const std::optional<SrtpKeys>& srtp_keys() const { return keys_; }

    struct Impl;

  private:
    DtlsTransport(DtlsRole role, DtlsConfig config);
    [[nodiscard]] std::expected<void, Error> advance(Instant now);
    void update_deadline(Instant now);
    [[nodiscard]] std::expected<void, Error> fail(std::string detail,
                                                  ErrorCause cause = ErrorCause::Other);
    bool fits_handshake(std::span<const std::uint8_t> datagram) const;

    static constexpr unsigned int kMinRetransmissionWaitUs = 50000;
    static constexpr unsigned int kDefaultRetransmissionWaitUs = 1000000;
    static constexpr unsigned int kMaxRetransmissionWaitUs = 3000000;

    DtlsRole role_;
    DtlsConfig config_;
    unsigned int first_wait_us_ = kDefaultRetransmissionWaitUs;
    // The wait OpenSSL's handshake timer last took, and whether it was
    // armed or stopped since the deadline was last set.
    enum class TimerChange { None, Armed, Stopped };
    unsigned int timer_wait_us_ = kDefaultRetransmissionWaitUs;
    TimerChange timer_change_ = TimerChange::None;
    DtlsState state_ = DtlsState::New;
    std::uint64_t discarded_ = 0;
    std::uint64_t stray_alerts_ = 0;
    // See set_handshake_peer.
    std::optional<SocketAddr> handshake_peer_;
    std::unique_ptr<Impl> impl_;
    std::optional<Instant> deadline_;
    std::optional<DtlsFingerprint> pinned_;
    std::optional<DtlsFingerprint> peer_fingerprint_;
    std::optional<SrtpKeys> keys_;
    std::optional<std::span<const std::uint8_t>> incoming_;  // during handle_datagram
    std::deque<std::vector<std::uint8_t>> outgoing_;
    // Received records, back to back; data_at_ is where the oldest starts.
    std::vector<std::uint8_t> data_bytes_;
    std::deque<std::size_t> data_sizes_;
    std::size_t data_at_ = 0;
    // Where records are decrypted into (the largest plaintext of a record).
    static constexpr std::size_t kMaxRecordPlaintext = 16384;
    std::vector<std::uint8_t> read_buffer_;
    std::deque<std::variant<dtls_event::Connected, dtls_event::Closed>> events_;

    friend struct DtlsBio;
};

}  // namespace zel::rtc
