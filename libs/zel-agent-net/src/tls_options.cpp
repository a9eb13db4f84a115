#include "zel/agent_net/tls_options.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace zel::agent_net {
namespace {

// Adds every certificate of a PEM file; unreadable entries are skipped.
void add_pem_file(X509_STORE* store, const std::filesystem::path& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio)
        return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // duplicates and odd certificates are skipped
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
}

void add_pem_dir(X509_STORE* store, const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_regular_file(kind_ec))
            add_pem_file(store, it->path());
    }
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

void load_native_roots(X509_STORE* store) {
    const char* file = env("SSL_CERT_FILE");
    const char* dirs = env("SSL_CERT_DIR");
    if (file || dirs) {
        if (file)
            add_pem_file(store, file);
        if (dirs) {
            std::string_view list(dirs);
            while (!list.empty()) {
                auto sep = list.find(':');
                auto one = list.substr(0, sep);
                if (!one.empty())
                    add_pem_dir(store, std::filesystem::path(std::string(one)));
                list = sep == std::string_view::npos ? std::string_view{} : list.substr(sep + 1);
            }
        }
        return;
    }
    // Debian's bundle; the hashed directory only when the bundle is missing.
    add_pem_file(store, X509_get_default_cert_file());
    if (X509_STORE_get0_objects(store) == nullptr ||
        sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) == 0)
        add_pem_dir(store, X509_get_default_cert_dir());
}

}  // namespace

std::size_t TlsClientConfig::root_count() const {
    X509_STORE* store = SSL_CTX_get_cert_store(context_.native_handle());
    auto* objects = X509_STORE_get0_objects(store);
    return objects ? static_cast<std::size_t>(sk_X509_OBJECT_num(objects)) : 0;
}

std::expected<std::shared_ptr<const TlsClientConfig>, NetError> TlsOptions::client_config() const {
    boost::system::error_code ec;
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context.native_handle();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);

    if (native_roots)
        load_native_roots(store);
    for (const auto& der : extra_roots) {
        const unsigned char* p = der.data();
        X509* cert = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        const bool whole = cert && p == der.data() + der.size();
        const bool added = whole && X509_STORE_add_cert(store, cert) == 1;
        X509_free(cert);
        if (!added) {
            // A duplicate of a loaded root is still a usable anchor.
            const bool duplicate =
                whole && ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE;
            ERR_clear_error();
            if (!duplicate)
                return std::unexpected(NetError::config("raiz TLS extra inválida"));
        }
    }
    auto* objects = X509_STORE_get0_objects(store);
    if (!objects || sk_X509_OBJECT_num(objects) == 0)
        return std::unexpected(NetError::config("nenhuma raiz TLS de confiança"));

    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return std::unexpected(NetError::config("versões TLS"));
    // What the library deciphers (a token answer, a TURN grant) stays in its
    // record buffer, freed as it is, unless it is cleansed once read.
    SSL_CTX_set_options(ctx,
                        SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0)
        return std::unexpected(NetError::config("versões TLS"));
    (void)ec;
    return std::make_shared<const TlsClientConfig>(std::move(context));
}

std::string debug_text(const TlsOptions& options) {
    return fmt::format("TlsOptions {{ native_roots: {}, extra_roots: {} }}", options.native_roots,
                       options.extra_roots.size());
}

}  // namespace zel::agent_net
