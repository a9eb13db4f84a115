/*
 * Runs HTTPS requests as Asio coroutines, each on a connection of its own, with failures returned
 * as HttpError values. connect_tls looks up the first hop, connects, asks for a tunnel if the
 * environment names a proxy, and does the TLS handshake with the target's name checked.
 * send_request and streamed_get then write one request and read the answer whole or in pieces,
 * under a single deadline fixed at the start. HttpsClient runs both through run_abortable, and its
 * download feeds a file from the callbacks of get_streamed. Tokens and raw answers stay in memory
 * that is zeroed when freed.
 */
#include "zel/agent_net/https_client.hpp"
#include "abortable_call.hpp"
#include "zel/agent_net/tls_connect.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "zel/base/atomic_file.hpp"
#include "zel/base/name_lookup.hpp"
#include "zel/base/unique_fd.hpp"
#include "zel/proto/base64url.hpp"
#include "zel/url/http_target.hpp"

namespace zel::agent_net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple element instead of being thrown, so each call site has to
// look at `ec`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Whatever a request or its answer may carry of a secret lives in these:
// the header fields (beast stores a value in an allocation of its fields),
// the read buffer and the answer's body.
using Zeroing = proto::ZeroingAllocator<char>;
using WipedFields = http::basic_fields<Zeroing>;
using WipedBody = http::basic_string_body<char, std::char_traits<char>, Zeroing>;
using WipedBuffer = beast::basic_flat_buffer<Zeroing>;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips spaces and tabs only. The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Beast reports an expired stream timer with its own code; the other is the system's connection
// timeout. Callers see one kind for both.
bool is_timeout(const boost::system::error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::timed_out;
}

// Timeouts and an exceeded body limit get kinds of their own so callers can tell them apart;
// `step` appears only in the text of the remaining failures. The status is filled in once the
// answer's header has been read.
HttpError failure(std::string_view step, const boost::system::error_code& ec,
                  std::optional<std::uint16_t> status = std::nullopt) {
    if (is_timeout(ec))
        return {HttpErrorKind::Timeout, "tempo esgotado", status};
    if (ec == http::error::body_limit)
        return {HttpErrorKind::BodyTooLarge, "corpo acima do limite", status};
    return {HttpErrorKind::Failure, fmt::format("{}: {}", step, ec.message()), status};
}

// A variable set to an empty string counts as unset, so an empty HTTPS_PROXY still lets ALL_PROXY
// apply.
std::optional<std::string> real_env(const char* name) {
    if (const char* v = std::getenv(name); v && *v)
        return std::string(v);
    return std::nullopt;
}

// The lower-case name wins: https_proxy is asked for before HTTPS_PROXY.
std::optional<std::string> env_either_case(EnvLookup lookup, const char* upper) {
    const std::string low = lower(upper);
    if (auto v = lookup(low.c_str()))
        return v;
    return lookup(upper);
}

// NO_PROXY: comma-separated host names, domain suffixes (".example.com" or
// "example.com" also cover sub-domains), literal addresses, or "*".
bool excluded_by_no_proxy(std::string_view no_proxy, std::string_view host) {
    const std::string h = lower(host);
    while (!no_proxy.empty()) {
        // With no comma left, `comma` is npos and substr takes the whole rest, after which the
        // list becomes empty and the loop ends.
        auto comma = no_proxy.find(',');
        std::string entry = lower(trim(no_proxy.substr(0, comma)));
        no_proxy =
            comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;
        // A port in the entry is ignored; IPv6 entries come in brackets.
        if (entry.front() == '[') {
            // "[::1]:443" closes at index 4, so three characters from index 1 give "::1".
            auto close = entry.find(']');
            entry = close == std::string::npos ? entry : entry.substr(1, close - 1);
        } else if (auto colon = entry.rfind(':');
                   colon != std::string::npos && entry.find(':') == colon) {
            // Cut only when the colon is the sole one: "example.com:8080" becomes "example.com",
            // while a bare "::1" stays whole.
            entry.resize(colon);
        }
        // "*.example.com" loses the star here and the dot in the next step, ending as
        // "example.com".
        if (entry.starts_with("*."))
            entry.erase(0, 1);
        if (entry.starts_with('.'))
            entry.erase(0, 1);
        // An entry such as "." has nothing left by now; an empty suffix would match a host that
        // ends in a dot.
        if (entry.empty())
            continue;
        // The character before the suffix must be a dot. For "api.example.com" and "example.com"
        // that is index 15 - 11 - 1 = 3, a dot, so it matches; in "badexample.com" index 2 is 'd',
        // so it does not.
        if (h == entry || (h.size() > entry.size() && h.ends_with(entry) &&
                           h[h.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

struct Endpoint {
    std::string host;  // without IPv6 brackets
    std::uint16_t port = 443;
};

// A URL without a host gives an empty name; connect_tls rejects such a target beforehand, and
// system_proxy_for does not return such a proxy.
Endpoint endpoint_of(const url::Url& u) {
    Endpoint e;
    if (u.host())
        e.host = std::string(u.host()->text());
    e.port = u.port_or_default().value_or(443);
    return e;
}

// The first hop's addresses: an address literal or `localhost` at once, a
// name by a lookup of its own that waits on no other call's, ended by the
// deadline or the call's cancel (what it finds later is dropped). A failure
// names the host and `source`, where the name came from.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, HttpError>> resolve(
    const Endpoint& e, Clock::time_point deadline, std::string source) {
    auto found = co_await base::lookup_name(e.host, deadline);
    if (!found) {
        switch (found.error().kind) {
            case base::NameLookupErrorKind::Timeout:
                co_return std::unexpected(HttpError{HttpErrorKind::Timeout, "tempo esgotado", {}});
            case base::NameLookupErrorKind::Cancelled:
                // Reported as an aborted operation, the same code a cancelled socket operation
                // gives.
                co_return std::unexpected(
                    failure("resolução de nome", asio::error::operation_aborted));
            default:
                co_return std::unexpected(HttpError{
                    HttpErrorKind::Failure,
                    source.empty() ? fmt::format("resolução de nome de {}: {}", e.host,
                                                 base::to_text(found.error()))
                                   : fmt::format("resolução de nome de {} ({}): {}", e.host, source,
                                                 base::to_text(found.error())),
                    {}});
        }
    }
    std::vector<tcp::endpoint> endpoints;
    endpoints.reserve(found->size());
    // Each address gets the hop's port, ready for a connect that tries them in turn.
    for (const auto& address : *found)
        endpoints.emplace_back(address, e.port);
    co_return endpoints;
}

// Asks an HTTP proxy for a tunnel to the target.
asio::awaitable<std::expected<void, HttpError>> open_tunnel(AbortableTcp& stream,
                                                            const url::Url& target,
                                                            Clock::time_point deadline) {
    // Names the final target, not the proxy, and spells the port out even when it is the default,
    // as CONNECT requires.
    const std::string authority =
        fmt::format("{}:{}", target.host_text(), target.port_or_default().value_or(443));
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    stream.next_layer().expires_at(deadline);
    if (auto [ec, n] = co_await http::async_write(stream, req, kTuple); ec)
        co_return std::unexpected(failure("proxy", ec));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // A successful answer to CONNECT has no body whatever its fields say; without this the parser
    // could wait for one while the proxy waits for the TLS handshake.
    parser.skip(true);
    // The deadline is a fixed point in time, so setting it again before each step arms the timer
    // without granting more time.
    stream.next_layer().expires_at(deadline);
    if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec)
        co_return std::unexpected(failure("proxy", ec));
    const unsigned status = parser.get().result_int();
    // Any 2xx opens the tunnel; a 407, for example, ends here with the code in the message.
    if (status < 200 || status > 299)
        co_return std::unexpected(HttpError{
            HttpErrorKind::Failure, fmt::format("proxy: túnel recusado ({})", status), {}});
    co_return std::expected<void, HttpError>{};
}

// Checks that a TLS configuration is present before dereferencing it, then leaves the rest to
// connect_tls.
asio::awaitable<std::expected<std::unique_ptr<TlsStream>, HttpError>> connect(
    const HttpsClientSettings& settings, const url::Url& target, Clock::time_point deadline,
    AbortFlag aborted) {
    if (!settings.tls)
        co_return std::unexpected(
            HttpError{HttpErrorKind::Failure, "tls: configuração ausente", {}});
    auto connecting = connect_tls(*settings.tls, settings.proxy, target, deadline,
                                  std::move(aborted), settings.source);
    co_return co_await std::move(connecting);
}

http::verb verb_of(HttpMethod m) {
    return m == HttpMethod::Post ? http::verb::post : http::verb::get;
}

using Request = http::request<http::string_body, WipedFields>;

// Copies the token into the request's own zeroed fields, so two copies exist until the sender
// wipes both.
Request build_request(const HttpsClientSettings& settings, HttpMethod method, const url::Url& u,
                      const std::optional<proto::WipedString>& authorization,
                      const std::optional<std::string>& content_type, std::string body) {
    Request req{verb_of(method), url::request_target(u), 11};
    req.set(http::field::host, url::host_header(u));
    if (settings.user_agent)
        req.set(http::field::user_agent, *settings.user_agent);
    if (authorization)
        req.set(http::field::authorization, *authorization);
    if (content_type)
        req.set(http::field::content_type, *content_type);
    // Sends "Connection: close", since the connection serves this one request.
    req.keep_alive(false);
    // A POST goes through prepare_payload even when empty, so that it states a Content-Length of
    // 0; a GET without a body carries no such field.
    if (method == HttpMethod::Post || !body.empty()) {
        req.body() = std::move(body);
        req.prepare_payload();
    }
    return req;
}

// The token leaves the sent request (its field is zeroed as it is freed).
void wipe_authorization(Request& req) {
    req.erase(http::field::authorization);
}

// Our copy of the token goes as soon as the request is written.
void wipe_token(std::optional<proto::WipedString>& token) {
    token.reset();
}

// Writes the request as one buffer of our own, zeroed when freed: the TLS
// stream keeps a copy of whatever it has to gather from several buffers
// (a header is many), and that copy would keep the token as it is.
asio::awaitable<boost::system::error_code> write_whole(TlsStream& stream, Request& req) {
    proto::WipedString wire;
    // Room for a usual request up front, so the text is seldom moved to a larger allocation while
    // it grows.
    wire.reserve(1024);
    http::serializer<true, http::string_body, WipedFields> sr{req};
    boost::system::error_code ec;
    // Each round the serializer offers its next buffers, the lambda copies them all, and consume()
    // reports how many bytes were taken. Without that report the same buffers would come again and
    // the loop would not end.
    while (!sr.is_done()) {
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                wire.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            sr.consume(n);
        });
        if (ec)
            co_return ec;
    }
    // Completes only when the whole buffer is written or an error occurs, so the byte count needs
    // no check.
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(wire), kTuple);
    co_return wec;
}

// A template because the whole and the streamed answer use different body types. Names are stored
// in lower case, which HttpResponse::header relies on; a repeated field keeps an entry for each
// occurrence.
template <class Body>
void copy_headers(const http::response_parser<Body, Zeroing>& parser, HttpResponse& out) {
    for (const auto& field : parser.get())
        out.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
}

}  // namespace

// The stream returned has finished its handshake and still carries `deadline` on its lowest layer;
// callers set that again before their own steps. `source` is used only in error texts.
asio::awaitable<std::expected<std::unique_ptr<TlsStream>, HttpError>> connect_tls(
    const TlsClientConfig& tls_config, ProxyRule proxy_rule, const url::Url& target,
    std::chrono::steady_clock::time_point deadline, AbortFlag aborted, std::string_view source) {
    // Rejected before any lookup, so a plain-http target causes no traffic.
    if ((target.scheme() != "https" && target.scheme() != "wss") || !target.host() ||
        target.host_text().empty())
        co_return std::unexpected(
            HttpError{HttpErrorKind::Failure, "conexão: só https e wss são suportados", {}});
    std::optional<url::Url> proxy;
    if (proxy_rule == ProxyRule::System)
        proxy = system_proxy_for(target);
    // An environment proxy with another scheme, such as socks5, is an error; the call does not
    // fall back to a direct connection.
    if (proxy && proxy->scheme() != "http")
        co_return std::unexpected(
            HttpError{HttpErrorKind::Failure, "proxy: esquema não suportado", {}});

    // Two separate ends: first_hop is what gets looked up and connected to, dest is what the
    // certificate must match. Behind a proxy the target's name is not looked up here; the proxy
    // receives it in the CONNECT request.
    const Endpoint dest = endpoint_of(target);
    const Endpoint first_hop = proxy ? endpoint_of(*proxy) : dest;
    // The proxy's name comes from the environment, not from `source`.
    const std::string named_by =
        proxy ? fmt::format("proxy do ambiente{}{}", source.empty() ? "" : " para ", source)
              : std::string(source);
    auto results = co_await resolve(first_hop, deadline, named_by);
    if (!results)
        co_return std::unexpected(results.error());

    auto ex = co_await asio::this_coro::executor;
    AbortableTcp stream(beast::tcp_stream(ex), std::move(aborted));
    stream.next_layer().expires_at(deadline);
    // Tries the addresses one after another, all under the same deadline.
    if (auto [ec, ep] = co_await stream.next_layer().async_connect(*results, kTuple); ec)
        co_return std::unexpected(failure(proxy ? "proxy" : "conexão", ec));
    // The tunnel is negotiated on the bare TCP stream before TLS wraps it, so the handshake below
    // passes through the proxy to the target.
    if (proxy) {
        if (auto t = co_await open_tunnel(stream, target, deadline); !t)
            co_return std::unexpected(t.error());
    }

    auto tls = std::make_unique<TlsStream>(std::move(stream), tls_config.context());
    SSL* ssl = tls->native_handle();
    boost::system::error_code addr_ec;
    // Parsing serves as the test: an error means dest.host is a name, success means it is an
    // address literal.
    const auto address = asio::ip::make_address(dest.host, addr_ec);
    bool named = false;
    if (addr_ec) {
        // A name is both sent as SNI, so the server can choose its certificate, and set as the
        // name that certificate must carry.
        named = SSL_set_tlsext_host_name(ssl, dest.host.c_str()) == 1 &&
                SSL_set1_host(ssl, dest.host.c_str()) == 1;
    } else {
        // SNI does not take addresses, so a literal is only matched against the certificate's IP
        // entries.
        named =
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str()) == 1;
    }
    // Going on without an expected name would make OpenSSL check the chain but not whom the
    // certificate belongs to.
    if (!named)
        co_return std::unexpected(HttpError{HttpErrorKind::Failure, "tls: nome do servidor", {}});
    // With VERIFY_PEER and no callback, a certificate that does not verify makes the handshake
    // fail.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);

    beast::get_lowest_layer(*tls).expires_at(deadline);
    if (auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kTuple); ec)
        co_return std::unexpected(failure("tls", ec));
    co_return tls;
}

// Reserves the exact length first, so the token is written into one allocation and not moved by
// growth.
proto::WipedString bearer_value(std::string_view token) {
    constexpr std::string_view prefix = "Bearer ";
    proto::WipedString out;
    out.reserve(prefix.size() + token.size());
    out.append(prefix);
    out.append(token);
    return out;
}

// Encodes straight into the zeroed string, leaving no ordinary string with the encoded token
// behind.
proto::WipedString bearer_value_base64url(std::span<const std::uint8_t> token_bytes) {
    constexpr std::string_view prefix = "Bearer ";
    proto::WipedString out;
    out.reserve(prefix.size() + proto::base64url_length(token_bytes.size()));
    out.append(prefix);
    proto::append_base64url(out, token_bytes);
    return out;
}

// Compares exactly, so the name has to be passed in lower case. The first of several equal fields
// wins, and the view is valid only while this response is unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name)
            return std::string_view(value);
    return std::nullopt;
}

// Asks NO_PROXY first, then the variable for the target's scheme, then ALL_PROXY. A null `lookup`
// means the process environment; passing another function replaces it for every variable read
// here.
std::optional<url::Url> system_proxy_for(const url::Url& target, EnvLookup lookup) {
    if (!lookup)
        lookup = &real_env;
    if (auto no_proxy = env_either_case(lookup, "NO_PROXY");
        no_proxy && target.host() && excluded_by_no_proxy(*no_proxy, target.host()->text()))
        return std::nullopt;
    // HTTP_PROXY names the proxy of plain-http targets; ours are all TLS.
    const bool secure = target.scheme() == "https" || target.scheme() == "wss";
    auto value =
        secure ? env_either_case(lookup, "HTTPS_PROXY") : env_either_case(lookup, "HTTP_PROXY");
    if (!value)
        value = env_either_case(lookup, "ALL_PROXY");
    if (!value)
        return std::nullopt;
    std::string text(trim(*value));
    if (text.find("://") == std::string::npos)
        text = "http://" + text;
    auto parsed = url::Url::parse(text);
    // A value that does not parse or has no host gives the same result as no proxy set.
    if (!parsed || !parsed->host())
        return std::nullopt;
    return *parsed;
}

namespace {

// `settings` is held by reference across every suspension, so the client that owns it must outlive
// the call.
asio::awaitable<std::expected<HttpResponse, HttpError>> send_request(
    const HttpsClientSettings& settings, HttpRequest request, AbortFlag aborted) {
    // Fixed once here: lookup, connect, handshake, writing and reading all share settings.timeout.
    const auto deadline = Clock::now() + settings.timeout;
    auto tls = co_await connect(settings, request.url, deadline, std::move(aborted));
    if (!tls)
        co_return std::unexpected(tls.error());
    auto& stream = **tls;

    auto req = build_request(settings, request.method, request.url, request.sensitive_authorization,
                             request.content_type, std::move(request.body));
    beast::get_lowest_layer(stream).expires_at(deadline);
    // The result is examined only after the wiping below, so a failed write also drops the token.
    const auto wec = co_await write_whole(stream, req);
    // The request holds the token; wipe our copy as soon as it is sent.
    if (request.sensitive_authorization) {
        wipe_token(request.sensitive_authorization);
        wipe_authorization(req);
    }
    if (wec)
        co_return std::unexpected(failure("http", wec));

    // The answer may be a token or a credential: read through buffers that
    // are zeroed when freed, whichever way this ends.
    WipedBuffer buffer;
    http::response_parser<WipedBody, Zeroing> parser;
    // The parser counts body bytes against this limit as they arrive, which also covers answers
    // that declare no length.
    parser.body_limit(settings.body_limit);
    beast::get_lowest_layer(stream).expires_at(deadline);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec)
        co_return std::unexpected(failure("http", ec));
    const auto status = static_cast<std::uint16_t>(parser.get().result_int());
    // A declared length is enough to give up, before the rest of the body is read.
    if (auto len = parser.content_length(); len && *len > settings.body_limit)
        co_return std::unexpected(
            HttpError{HttpErrorKind::BodyTooLarge, "corpo acima do limite", status});
    // An answer without a body, such as a 204, is already complete after its header; there is
    // nothing more to read.
    if (!parser.is_done()) {
        beast::get_lowest_layer(stream).expires_at(deadline);
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec)
            co_return std::unexpected(failure("http", ec, status));
    }
    HttpResponse out;
    out.status = status;
    copy_headers(parser, out);
    // Moved rather than copied, so no second copy of the answer's body is made.
    out.body = std::move(parser.get().body());
    beast::get_lowest_layer(stream).close();
    co_return out;
}

// Calls body.head once after the header and body.chunk for each piece; an error from either ends
// the transfer and is returned unchanged. The deadline spans the whole body, so a large transfer
// must fit within settings.timeout.
asio::awaitable<std::expected<std::uint16_t, HttpError>> streamed_get(
    const HttpsClientSettings& settings, url::Url url, StreamedBody body, std::size_t chunk_size,
    std::optional<proto::WipedString> sensitive_authorization, AbortFlag aborted) {
    const auto deadline = Clock::now() + settings.timeout;
    auto tls = co_await connect(settings, url, deadline, std::move(aborted));
    if (!tls)
        co_return std::unexpected(tls.error());
    auto& stream = **tls;

    auto req =
        build_request(settings, HttpMethod::Get, url, sensitive_authorization, std::nullopt, {});
    beast::get_lowest_layer(stream).expires_at(deadline);
    // As in send_request, both copies of the token are wiped before the write's error is looked
    // at.
    const auto wec = co_await write_whole(stream, req);
    wipe_authorization(req);
    wipe_token(sensitive_authorization);
    if (wec)
        co_return std::unexpected(failure("http", wec));

    WipedBuffer buffer;
    http::response_parser<http::buffer_body, Zeroing> parser;
    // Lifting the limit is needed because Beast's default for answers would stop a large download.
    parser.body_limit(boost::none);  // judged by the caller
    beast::get_lowest_layer(stream).expires_at(deadline);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec)
        co_return std::unexpected(failure("http", ec));
    const auto status = static_cast<std::uint16_t>(parser.get().result_int());
    // Stays empty when the answer declares no length, as with chunked encoding, so `head` cannot
    // count on it.
    std::optional<std::uint64_t> length;
    if (auto len = parser.content_length())
        length = *len;
    if (auto taken = body.head(status, length); !taken)
        co_return std::unexpected(std::move(taken.error()));

    // The memory starts uninitialised; only the first `got` bytes of a round are handed on.
    const auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
    while (!parser.is_done()) {
        // The parser moves this pointer and lowers the size as it fills the buffer, so both are
        // set afresh each round.
        parser.get().body().data = chunk.get();
        parser.get().body().size = chunk_size;
        beast::get_lowest_layer(stream).expires_at(deadline);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        // need_buffer only says that the chunk is full; its bytes are valid and the loop goes on.
        if (ec && ec != http::error::need_buffer)
            co_return std::unexpected(failure("http", ec, status));
        // The size left in the body is the unused room: 16384 with 4096 left means 12288 bytes
        // arrived. The piece is passed on without a check for zero, so `chunk` must accept an
        // empty one.
        const std::size_t got = chunk_size - parser.get().body().size;
        if (auto taken = body.chunk({chunk.get(), got}); !taken)
            co_return std::unexpected(std::move(taken.error()));
    }
    beast::get_lowest_layer(stream).close();
    co_return status;
}

}  // namespace

// Each call runs so that a cancellation always lands (see abortable_call.hpp).
asio::awaitable<std::expected<HttpResponse, HttpError>> HttpsClient::request(
    HttpRequest request) const {
    // The request is moved into send_request's own frame, while settings_ goes by reference, so
    // this client must stay alive until the call completes.
    co_return co_await detail::run_abortable<std::expected<HttpResponse, HttpError>>(
        [this, &request](AbortFlag aborted) {
            return send_request(settings_, std::move(request), std::move(aborted));
        });
}

asio::awaitable<std::expected<std::uint16_t, HttpError>> HttpsClient::get_streamed(
    url::Url url, StreamedBody body, std::size_t chunk_size,
    std::optional<proto::WipedString> sensitive_authorization) const {
    // The lambda moves this coroutine's parameters out, so it can serve for one call only.
    co_return co_await detail::run_abortable<std::expected<std::uint16_t, HttpError>>(
        [&](AbortFlag aborted) {
            return streamed_get(settings_, std::move(url), std::move(body), chunk_size,
                                std::move(sensitive_authorization), std::move(aborted));
        });
}

namespace {

// The download's file, removed unless the download finished: on an error,
// a failed close, and when the coroutine is dropped mid-read.
struct DownloadFile {
    // Keeps a reference to the path, so the path must outlive the guard; in download it is a
    // parameter of the same coroutine.
    explicit DownloadFile(const std::filesystem::path& p) : path(p) {}
    // Copying is barred because a copy's destructor could remove the file while the other still
    // writes to it.
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    // Closes before removing, and leaves the name alone if the file was never opened here. A
    // destructor has no way to report a failed removal, so the error is dropped.
    ~DownloadFile() {
        fd.reset();
        if (opened && !kept) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
    const std::filesystem::path& path;
    base::UniqueFd fd;
    bool opened = false;
    bool kept = false;
};

}  // namespace

// Only a 200 reaches the file. For another status the body is read and discarded, and the result
// holds that status with a size of 0.
asio::awaitable<std::expected<DownloadResult, HttpError>> HttpsClient::download(
    url::Url url, std::filesystem::path file, std::uint64_t size_limit,
    std::optional<proto::WipedString> sensitive_authorization) const {
    DownloadFile out(file);
    std::uint64_t limit = 0;
    std::uint64_t total = 0;
    std::uint16_t answered = 0;
    StreamedBody body;
    // Both callbacks refer to this coroutine's locals, which stay in place while get_streamed is
    // awaited.
    body.head = [&](std::uint16_t status,
                    std::optional<std::uint64_t> length) -> std::expected<void, HttpError> {
        answered = status;
        // An error page is held to the ordinary body limit, not to the larger or smaller one meant
        // for the file.
        limit = status == 200 ? size_limit : settings_.body_limit;
        if (length && *length > limit) {
            // No stale file may pass for this download.
            if (status == 200) {
                // Nothing is open yet, so DownloadFile would leave an older file in place; it has
                // to be removed by hand.
                std::error_code ignored;
                std::filesystem::remove(file, ignored);
            }
            return std::unexpected(
                HttpError{HttpErrorKind::BodyTooLarge, "corpo acima do limite", status});
        }
        if (status != 200)
            return {};
        // A link planted at the name is not followed.
        out.fd.reset(
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.fd.valid())
            return std::unexpected(
                HttpError{HttpErrorKind::Failure,
                          fmt::format("arquivo: {}",
                                      std::error_code(errno, std::generic_category()).message()),
                          status});
        // From here on the old content is truncated, so any failure must remove the file.
        out.opened = true;
        return {};
    };
    body.chunk = [&](std::span<const std::uint8_t> piece) -> std::expected<void, HttpError> {
        // Counted and checked before writing, which also catches answers without a declared
        // length. With a limit of 20000, a first piece of 16384 is written; a second of 4000 makes
        // 20384 and is refused. A total equal to the limit passes.
        total += piece.size();
        if (total > limit)
            return std::unexpected(
                HttpError{HttpErrorKind::BodyTooLarge, "corpo acima do limite", answered});
        // The descriptor is valid only after a 200; otherwise the piece is counted and dropped.
        if (out.fd.valid() && !base::write_all(out.fd.get(), piece))
            return std::unexpected(
                HttpError{HttpErrorKind::Failure, "arquivo: falha de escrita", answered});
        return {};
    };
    auto streamed = co_await get_streamed(std::move(url), std::move(body), 16384,
                                          std::move(sensitive_authorization));
    // Returning here destroys `out`, which removes a partly written file.
    if (!streamed)
        co_return std::unexpected(std::move(streamed.error()));
    const std::uint16_t status = *streamed;
    if (!out.opened)
        co_return DownloadResult{status, 0};
    // Closed explicitly because some write errors surface only at close; `kept` is still false, so
    // the file goes too.
    if (out.fd.close() != 0)
        co_return std::unexpected(
            HttpError{HttpErrorKind::Failure, "arquivo: falha de escrita", status});
    // Set last, once nothing more can fail; before this point every exit discards the file.
    out.kept = true;
    co_return DownloadResult{status, total};
}

}  // namespace zel::agent_net
