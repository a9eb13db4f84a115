#pragma once
// Trust settings of one TLS client and the configuration built from them.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "zel/agent_net/net_error.hpp"

namespace zel::agent_net {

// A built client configuration: TLS 1.3 and 1.2 only, peer verification
// against its own root store, ALPN "http/1.1". Shared read-only by every
// connection of one client.
class TlsClientConfig {
  public:
    explicit TlsClientConfig(boost::asio::ssl::context context) : context_(std::move(context)) {}
    // Asio's stream takes the context by reference; the connections only
    // read it.
    boost::asio::ssl::context& context() const { return context_; }
    std::size_t root_count() const;

  private:
    mutable boost::asio::ssl::context context_;
};

struct TlsOptions {
    bool native_roots = true;
    std::vector<std::vector<std::uint8_t>> extra_roots;  // DER certificates

    // Config "raiz TLS extra inválida", "nenhuma raiz TLS de confiança" or
    // "versões TLS".
    [[nodiscard]] std::expected<std::shared_ptr<const TlsClientConfig>, NetError> client_config() const;
};

// TlsOptions { native_roots: true, extra_roots: 2 }
std::string debug_text(const TlsOptions& options);

}  // namespace zel::agent_net
