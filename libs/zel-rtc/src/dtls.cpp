#include "zel/rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "crypto.hpp"
#include "zel/base/byte_order.hpp"

namespace zel::rtc {

namespace {

constexpr const char* kSrtpLabel = "EXTRACTOR-dtls_srtp";

std::string openssl_error_text() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text.empty() ? std::string("erro desconhecido") : text;
}

void wipe(std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

std::vector<std::uint8_t> certificate_digest(X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    std::vector<std::uint8_t> digest;
    if (len > 0) {
        auto d = crypto::sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
        digest.assign(d.begin(), d.end());
    }
    OPENSSL_free(der);
    return digest;
}

int transport_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

std::size_t srtp_key_length(SrtpProfile) {
    return 16;
}
std::size_t srtp_salt_length(SrtpProfile profile) {
    return profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
}

SrtpKeys::~SrtpKeys() {
    wipe(local);
    wipe(remote);
}

DtlsIdentity::~DtlsIdentity() {
    wipe(key);
}

std::expected<DtlsIdentity, Error> DtlsIdentity::generate() {
    DtlsIdentity id;
    auto digest = crypto::make_certificate(id.certificate, id.key);
    if (digest.empty()) {
        return std::unexpected(Error{ErrorKind::Crypto, "certificado DTLS"});
    }
    id.fingerprint = DtlsFingerprint{"sha-256", std::move(digest)};
    return id;
}

// The datagram BIO: each write is one datagram out, each read one datagram
// in, so records are never merged or split across datagrams.
struct DtlsBio {
    static DtlsTransport* owner(BIO* b) { return static_cast<DtlsTransport*>(BIO_get_data(b)); }

    static int write(BIO* b, const char* data, int len) {
        auto* t = owner(b);
        if (t == nullptr || len < 0) {
            return -1;
        }
        const auto* p = reinterpret_cast<const std::uint8_t*>(data);
        t->outgoing_.emplace_back(p, p + len);
        return len;
    }

    // The datagram being handled, read straight from the caller's bytes.
    static int read(BIO* b, char* out, int len) {
        auto* t = owner(b);
        BIO_clear_retry_flags(b);
        if (t == nullptr || !t->incoming_) {
            BIO_set_retry_read(b);
            return -1;
        }
        auto d = *t->incoming_;
        t->incoming_.reset();
        auto n = std::min(d.size(), static_cast<std::size_t>(len));
        std::memcpy(out, d.data(), n);
        return static_cast<int>(n);
    }

    static long ctrl(BIO* b, int cmd, long, void* ptr) {
        switch (cmd) {
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
                // OpenSSL (re)arms its handshake timer now, or stops it
                // (a zero time): the deadline is set from the wait it took,
                // not from what is left of it on the wall clock.
                if (auto* t = owner(b); t != nullptr && ptr != nullptr) {
                    const auto* tv = static_cast<const timeval*>(ptr);
                    t->timer_change_ = tv->tv_sec == 0 && tv->tv_usec == 0
                                           ? DtlsTransport::TimerChange::Stopped
                                           : DtlsTransport::TimerChange::Armed;
                }
                return 0;
            case BIO_CTRL_DGRAM_QUERY_MTU:
            case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
                return 1200;
            default:
                return 0;
        }
    }

    // OpenSSL's handshake timer: 0 asks for a flight's first wait, else the
    // wait that just ran out is given and the next one returned.
    static unsigned int retransmission_timer(SSL* ssl, unsigned int previous_us) {
        auto* t = owner(SSL_get_rbio(ssl));
        if (t == nullptr) {
            return previous_us == 0 ? 1000000u : previous_us * 2;
        }
        t->timer_wait_us_ =
            previous_us == 0 ? t->first_wait_us_
                             : std::min(previous_us * 2, DtlsTransport::kMaxRetransmissionWaitUs);
        return t->timer_wait_us_;
    }

    static int create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }
    static int destroy(BIO*) { return 1; }

    static BIO_METHOD* method() {
        static BIO_METHOD* m = [] {
            BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zel-dgram");
            BIO_meth_set_write(mm, &DtlsBio::write);
            BIO_meth_set_read(mm, &DtlsBio::read);
            BIO_meth_set_ctrl(mm, &DtlsBio::ctrl);
            BIO_meth_set_create(mm, &DtlsBio::create);
            BIO_meth_set_destroy(mm, &DtlsBio::destroy);
            return mm;
        }();
        return m;
    }
};

struct DtlsTransport::Impl {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Impl() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

namespace {

// Self-signed peers fail chain building; what counts is the pinned digest.
int verify_peer(int, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) {
        return 1;
    }
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* pinned = static_cast<const DtlsFingerprint*>(SSL_get_ex_data(ssl, transport_index()));
    if (pinned == nullptr) {
        return 1;  // checked by the caller after the handshake
    }
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    auto digest = certificate_digest(cert);
    bool same = pinned->algorithm == "sha-256" && digest.size() == pinned->digest.size() &&
                crypto::equal_ct(digest, pinned->digest);
    if (!same) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    }
    return same ? 1 : 0;
}

}  // namespace

DtlsTransport::DtlsTransport(DtlsRole role, DtlsConfig config)
    : role_(role), config_(config), impl_(std::make_unique<Impl>()) {}

DtlsTransport::~DtlsTransport() = default;

std::expected<std::unique_ptr<DtlsTransport>, Error> DtlsTransport::create(
    const DtlsIdentity& identity, DtlsRole role, DtlsConfig config) {
    std::unique_ptr<DtlsTransport> t(new DtlsTransport(role, config));
    auto fail = [](const char* step) {
        return std::unexpected(
            Error{ErrorKind::Dtls, std::string(step) + ": " + openssl_error_text()});
    };
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (ctx == nullptr) {
        return fail("SSL_CTX_new");
    }
    t->impl_->ctx = ctx;
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    const auto* cp = identity.certificate.data();
    X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(identity.certificate.size()));
    const auto* kp = identity.key.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(identity.key.size()));
    bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) {
        return fail("certificado");
    }
    if (SSL_CTX_set_cipher_list(ctx,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA") != 1 ||
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
        return fail("cifras");
    }
    // use_srtp: 0 means success for this call.
    const char* profiles = config.offer_gcm ? "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80"
                                            : "SRTP_AES128_CM_SHA1_80";
    if (SSL_CTX_set_tlsext_use_srtp(ctx, profiles) != 0) {
        return fail("use_srtp");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &verify_peer);
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        return fail("SSL_new");
    }
    t->impl_->ssl = ssl;
    SSL_set_ex_data(ssl, transport_index(), nullptr);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    SSL_set_mtu(ssl, static_cast<long>(config.mtu));
    BIO* bio = BIO_new(DtlsBio::method());
    if (bio == nullptr) {
        return fail("BIO_new");
    }
    BIO_set_data(bio, t.get());
    SSL_set_bio(ssl, bio, bio);
    DTLS_set_timer_cb(ssl, &DtlsBio::retransmission_timer);
    if (role == DtlsRole::Client) {
        SSL_set_connect_state(ssl);
    } else {
        SSL_set_accept_state(ssl);
    }
    return t;
}

void DtlsTransport::set_round_trip(Duration rtt) {
    // Twice the round trip, as WebRTC stacks do, within bounds that keep a
    // slow path from waiting longer than OpenSSL's own default.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(rtt * 2).count();
    first_wait_us_ = static_cast<unsigned int>(
        std::clamp<long long>(us, kMinRetransmissionWaitUs, kDefaultRetransmissionWaitUs));
}

void DtlsTransport::set_handshake_peer(std::optional<SocketAddr> peer) {
    handshake_peer_ = peer;
}

void DtlsTransport::pin_remote_fingerprint(DtlsFingerprint fingerprint) {
    pinned_ = std::move(fingerprint);
    SSL_set_ex_data(impl_->ssl, transport_index(), &*pinned_);
}

std::expected<void, Error> DtlsTransport::fail(std::string detail, ErrorCause cause) {
    state_ = DtlsState::Failed;
    deadline_.reset();
    ERR_clear_error();
    return std::unexpected(Error{ErrorKind::Dtls, std::move(detail), cause});
}

std::expected<void, Error> DtlsTransport::start(Instant now) {
    if (state_ != DtlsState::New) {
        return {};
    }
    state_ = DtlsState::Handshaking;
    return advance(now);
}

namespace {

// Whether a datagram that fits the handshake holds an epoch-0 alert.
bool carries_plaintext_alert(std::span<const std::uint8_t> d) {
    for (std::size_t at = 0; d.size() - at >= 13;) {
        const std::size_t length = base::load_be16(d, at + 11);
        if (base::load_be16(d, at + 3) == 0 && d[at] == 21) {
            return true;
        }
        at += 13 + length;
        if (at > d.size()) {
            break;
        }
    }
    return false;
}

}  // namespace

std::expected<void, Error> DtlsTransport::handle_datagram(std::span<const std::uint8_t> datagram,
                                                          Instant now,
                                                          std::optional<SocketAddr> source) {
    if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) {
        return {};  // late datagrams of a finished connection
    }
    if (datagram.size() < 13) {
        return {};  // shorter than a record header: not DTLS
    }
    if (state_ != DtlsState::Connected && !fits_handshake(datagram)) {
        ++discarded_;
        return {};
    }
    if (state_ != DtlsState::Connected && source && carries_plaintext_alert(datagram) &&
        (!handshake_peer_ || *source != *handshake_peer_)) {
        // Anyone who can send from a checked address can send a plaintext
        // alert, and relay or replay handshake records to look like the
        // peer: only the address ICE chose ends the handshake this way.
        ++stray_alerts_;
        return {};
    }
    if (state_ != DtlsState::Connected && source && handshake_peer_ &&
        *source != *handshake_peer_) {
        // Once ICE has chosen, what else reaches the handshake is a relay, a
        // replay or made up: OpenSSL would fail on a record it cannot fit.
        ++discarded_;
        return {};
    }
    if (state_ == DtlsState::New) {
        state_ = DtlsState::Handshaking;
    }
    // OpenSSL takes the datagram in during advance (into its own record
    // buffer), so nothing of it is kept here once this returns.
    incoming_ = datagram;
    auto r = advance(now);
    incoming_.reset();
    return r;
}

namespace {

constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint8_t kAlert = 21;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kApplicationData = 23;
// Far above any certificate chain a WebRTC peer sends.
constexpr std::uint32_t kMaxHandshakeMessage = 65536;

}  // namespace

// Whether every record of a datagram can belong to the handshake in its
// present state. OpenSSL fails the whole handshake on a record it cannot
// use (a stray ClientHello, an alert, a late HelloVerifyRequest, cleartext
// data), where DTLS lets invalid records be discarded: such datagrams are
// dropped here, and only what OpenSSL may take goes on. Fatal alerts go on.
bool DtlsTransport::fits_handshake(std::span<const std::uint8_t> d) const {
    const bool client = role_ == DtlsRole::Client;
    const OSSL_HANDSHAKE_STATE st = SSL_get_state(impl_->ssl);
    // Within one datagram the peer's key exchange may precede its
    // ChangeCipherSpec (the server's view of the client's last flight).
    bool key_exchange_seen = false;
    std::size_t at = 0;
    while (at < d.size()) {
        if (d.size() - at < 13 || d[at + 1] != 0xFE) {
            return false;
        }
        const std::uint8_t type = d[at];
        const auto epoch = base::load_be16(d, at + 3);
        const std::size_t length = base::load_be16(d, at + 11);
        if (d.size() - at - 13 < length) {
            return false;
        }
        auto body = d.subspan(at + 13, length);
        at += 13 + length;
        if (epoch == 1) {
            // Encrypted: OpenSSL drops what fails authentication.
            if (type != kAlert && type != kHandshake && type != kApplicationData) {
                return false;
            }
            continue;
        }
        if (epoch != 0) {
            return false;
        }
        switch (type) {
            case kChangeCipherSpec: {
                bool expected = client ? st == TLS_ST_CW_FINISHED
                                       : key_exchange_seen || st == TLS_ST_SR_KEY_EXCH ||
                                             st == TLS_ST_SR_CERT_VRFY;
                if (body.size() != 1 || body[0] != 1 || !expected) {
                    return false;
                }
                break;
            }
            case kAlert:
                if (body.size() != 2 || (body[0] != 1 && body[0] != 2)) {
                    return false;
                }
                break;
            case kHandshake: {
                if (body.empty()) {
                    return false;
                }
                std::size_t f = 0;
                while (f < body.size()) {
                    if (body.size() - f < 12) {
                        return false;
                    }
                    const std::uint8_t msg = body[f];
                    const auto msg_length = base::load_be24(body, f + 1);
                    const auto msg_seq = base::load_be16(body, f + 4);
                    const auto frag_offset = base::load_be24(body, f + 6);
                    const auto frag_length = base::load_be24(body, f + 9);
                    if (msg_length > kMaxHandshakeMessage || frag_offset > msg_length ||
                        frag_length > msg_length - frag_offset ||
                        body.size() - f - 12 < frag_length) {
                        return false;
                    }
                    f += 12 + frag_length;
                    bool ok = false;
                    if (client) {
                        switch (msg) {
                            case 3:  // HelloVerifyRequest: only in answer to our hello
                                ok = st == TLS_ST_CW_CLNT_HELLO && msg_seq == 0;
                                break;
                            case 2:   // ServerHello
                            case 11:  // Certificate
                            case 12:  // ServerKeyExchange
                            case 13:  // CertificateRequest
                            case 14:  // ServerHelloDone
                                ok = true;
                                break;
                            default:
                                break;
                        }
                    } else {
                        switch (msg) {
                            case 1:  // ClientHello: we ask for no cookie, so seq 0 only
                                ok = msg_seq == 0;
                                break;
                            case 11:  // Certificate
                                ok = true;
                                break;
                            case 15:  // CertificateVerify
                            case 16:  // ClientKeyExchange
                                ok = true;
                                key_exchange_seen = true;
                                break;
                            default:
                                break;
                        }
                    }
                    if (!ok) {
                        return false;
                    }
                }
                break;
            }
            default:  // cleartext application data, unknown types
                return false;
        }
    }
    return true;
}

std::expected<void, Error> DtlsTransport::handle_timeout(Instant now) {
    if (!deadline_ || now < *deadline_ || state_ != DtlsState::Handshaking) {
        return {};
    }
    const long handled = DTLSv1_handle_timeout(impl_->ssl);
    if (handled < 0) {
        return fail("tempo esgotado no handshake");
    }
    if (handled == 0) {
        // OpenSSL's wall clock is a little behind ours: due when it says.
        timeval tv{};
        if (DTLSv1_get_timeout(impl_->ssl, &tv) == 1) {
            deadline_ =
                now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
        }
    }
    return advance(now);
}

void DtlsTransport::update_deadline(Instant now) {
    const auto change = std::exchange(timer_change_, TimerChange::None);
    if (state_ != DtlsState::Handshaking || change == TimerChange::Stopped) {
        deadline_.reset();
    } else if (change == TimerChange::Armed) {
        deadline_ = now + std::chrono::microseconds(timer_wait_us_);
    }
}

namespace {
// SSL_get_error reads the thread's error queue, so it must start empty. The
// queue is nearly always empty already, and clearing it is far dearer than
// looking.
void clear_errors() {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}
}  // namespace

std::expected<void, Error> DtlsTransport::advance(Instant now) {
    SSL* ssl = impl_->ssl;
    clear_errors();
    if (state_ == DtlsState::Handshaking) {
        int r = SSL_do_handshake(ssl);
        if (r != 1) {
            int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                long v = SSL_get_verify_result(ssl);
                if (v == X509_V_ERR_CERT_REJECTED) {
                    return fail(std::string(kPeerCertificateMismatch),
                                ErrorCause::PeerCertificateMismatch);
                }
                return fail("handshake: " + openssl_error_text());
            }
            update_deadline(now);
            return {};
        }
        X509* peer = SSL_get1_peer_certificate(ssl);
        if (peer == nullptr) {
            return fail("par sem certificado");
        }
        peer_fingerprint_ = DtlsFingerprint{"sha-256", certificate_digest(peer)};
        X509_free(peer);
        const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl);
        if (p == nullptr) {
            return fail("par sem use_srtp");
        }
        SrtpProfile profile;
        if (p->id == SRTP_AES128_CM_SHA1_80) {
            profile = SrtpProfile::Aes128CmSha1_80;
        } else if (p->id == SRTP_AEAD_AES_128_GCM) {
            profile = SrtpProfile::AeadAes128Gcm;
        } else {
            return fail("perfil SRTP não aceito");
        }
        std::size_t kl = srtp_key_length(profile);
        std::size_t sl = srtp_salt_length(profile);
        std::vector<std::uint8_t> material(2 * (kl + sl));
        if (SSL_export_keying_material(ssl, material.data(), material.size(), kSrtpLabel,
                                       std::strlen(kSrtpLabel), nullptr, 0, 0) != 1) {
            wipe(material);
            return fail("exportação de chaves: " + openssl_error_text());
        }
        // client key, server key, client salt, server salt
        auto part = [&](std::size_t key_at, std::size_t salt_at) {
            std::vector<std::uint8_t> v(
                material.begin() + static_cast<std::ptrdiff_t>(key_at),
                material.begin() + static_cast<std::ptrdiff_t>(key_at + kl));
            v.insert(v.end(), material.begin() + static_cast<std::ptrdiff_t>(salt_at),
                     material.begin() + static_cast<std::ptrdiff_t>(salt_at + sl));
            return v;
        };
        auto client = part(0, 2 * kl);
        auto server = part(kl, 2 * kl + sl);
        wipe(material);
        SrtpKeys keys;
        keys.profile = profile;
        bool is_client = role_ == DtlsRole::Client;
        keys.local = is_client ? client : server;
        keys.remote = is_client ? server : client;
        wipe(client);
        wipe(server);
        keys_ = std::move(keys);
        state_ = DtlsState::Connected;
        deadline_.reset();
        events_.emplace_back(dtls_event::Connected{});
    }
    if (state_ == DtlsState::Connected) {
        // One record buffer for the connection's life, not one zeroed per
        // datagram; records wait in one byte buffer, not one vector each.
        read_buffer_.resize(kMaxRecordPlaintext);
        auto& buf = read_buffer_;
        for (;;) {
            int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (r > 0) {
                if (data_sizes_.empty()) {
                    data_bytes_.clear();
                    data_at_ = 0;
                }
                data_bytes_.insert(data_bytes_.end(), buf.begin(), buf.begin() + r);
                data_sizes_.push_back(static_cast<std::size_t>(r));
                continue;
            }
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN) {
                SSL_shutdown(ssl);  // our close_notify in answer
                state_ = DtlsState::Closed;
                events_.emplace_back(dtls_event::Closed{});
                break;
            }
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                break;
            }
            return fail("leitura: " + openssl_error_text());
        }
    }
    return {};
}

std::optional<std::vector<std::uint8_t>> DtlsTransport::poll_transmit() {
    if (outgoing_.empty()) {
        return std::nullopt;
    }
    auto d = std::move(outgoing_.front());
    outgoing_.pop_front();
    return d;
}

std::optional<std::variant<dtls_event::Connected, dtls_event::Closed>> DtlsTransport::poll_event() {
    if (events_.empty()) {
        return std::nullopt;
    }
    auto e = events_.front();
    events_.pop_front();
    return e;
}

std::optional<std::span<const std::uint8_t>> DtlsTransport::peek_data() const {
    if (data_sizes_.empty()) {
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(data_bytes_).subspan(data_at_, data_sizes_.front());
}

void DtlsTransport::pop_data() {
    if (data_sizes_.empty()) {
        return;
    }
    data_at_ += data_sizes_.front();
    data_sizes_.pop_front();
    if (data_sizes_.empty()) {
        data_bytes_.clear();  // the capacity stays for the next records
        data_at_ = 0;
    }
}

std::optional<std::vector<std::uint8_t>> DtlsTransport::poll_data() {
    auto d = peek_data();
    if (!d) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(d->begin(), d->end());
    pop_data();
    return out;
}

std::expected<void, Error> DtlsTransport::write(std::span<const std::uint8_t> data) {
    if (state_ != DtlsState::Connected) {
        return std::unexpected(Error{ErrorKind::InvalidState, "DTLS não conectado"});
    }
    clear_errors();
    int r = SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size()));
    if (r <= 0) {
        return fail("escrita: " + openssl_error_text());
    }
    return {};
}

void DtlsTransport::close() {
    if (state_ == DtlsState::Connected) {
        SSL_shutdown(impl_->ssl);
    }
    if (state_ != DtlsState::Failed) {
        state_ = DtlsState::Closed;
    }
    deadline_.reset();
}

}  // namespace zel::rtc
