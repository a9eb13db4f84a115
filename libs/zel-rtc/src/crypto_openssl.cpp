#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "crypto.hpp"
#include "zel/base/byte_order.hpp"

namespace zel::rtc::crypto {

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 20> out{};
    unsigned int len = 0;
    static const std::uint8_t empty = 0;
    HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
         data.empty() ? &empty : data.data(), data.size(), out.data(), &len);
    return out;
}

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 16> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

bool random_bytes(std::span<std::uint8_t> out) {
    return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::uint8_t> make_certificate(std::vector<std::uint8_t>& der_out,
                                           std::vector<std::uint8_t>& key_der_out) {
    std::vector<std::uint8_t> digest;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) {
        EVP_PKEY_free(key);
        X509_free(cert);
        return digest;
    }
    std::uint8_t serial_bytes[8];
    if (!random_bytes(serial_bytes)) {
        EVP_PKEY_free(key);
        X509_free(cert);
        return digest;
    }
    const auto serial = static_cast<long>(base::load_be64(serial_bytes) & 0x7FFFFFFFFFFFFFFFULL);
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kesto-host"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, EVP_sha256()) > 0) {
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        unsigned char* kder = nullptr;
        int klen = i2d_PrivateKey(key, &kder);
        if (len > 0 && klen > 0) {
            der_out.assign(der, der + len);
            key_der_out.assign(kder, kder + klen);
            auto d = sha256(der_out);
            digest.assign(d.begin(), d.end());
        }
        OPENSSL_free(der);
        if (kder != nullptr) {
            OPENSSL_clear_free(kder, static_cast<std::size_t>(klen > 0 ? klen : 0));
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return digest;
}

}  // namespace zel::rtc::crypto
