#pragma once
// The key-list client: one unauthenticated GET of the signed authorization
// key list, handed on unverified.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "zel/agent_net/https_client.hpp"
#include "zel/agent_net/net_error.hpp"
#include "zel/agent_net/tls_options.hpp"
#include "zel/url/url.hpp"

namespace zel::agent_net {

inline constexpr std::string_view kF1LogTarget = "zel_agent_net::f1";

class F1Client {
  public:
    // https origin without query or fragment; no proxy, no user agent, the
    // given timeout per request, bodies up to 64 KiB.
    [[nodiscard]] static std::expected<F1Client, NetError> create(const url::Url& origin, const TlsOptions& tls,
                                                    std::chrono::nanoseconds timeout);

    const url::Url& endpoint() const { return endpoint_; }

    // One GET, no retry: the bytes of `signed_list`, or the error.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> fetch_authz_keys()
        const;

  private:
    F1Client(url::Url endpoint, std::shared_ptr<const HttpsClient> client)
        : endpoint_(std::move(endpoint)), client_(std::move(client)) {}
    url::Url endpoint_;
    std::shared_ptr<const HttpsClient> client_;
};

}  // namespace zel::agent_net
