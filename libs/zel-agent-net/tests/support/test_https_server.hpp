#pragma once
// A loopback HTTPS server on its own thread: each request goes to a
// handler that gives the raw answer bytes, or stalls the connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.hpp"

namespace zel::testsupport {

struct TestRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct TestReply {
    std::string raw;     // written as is, then the connection closes
    bool stall = false;  // after `raw`, nothing more; the connection stays open

    // A complete answer with Content-Length and the given extra headers.
    static TestReply http(unsigned status, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::string content_type = "application/json");
    static TestReply json(unsigned status, std::string body) {
        return http(status, std::move(body));
    }
    static TestReply stalled() { return {{}, true}; }
};

using TestHandler = std::function<TestReply(const TestRequest&)>;

struct TestServerOptions {
    int min_tls_version = 0;  // 0: the library's default
    int max_tls_version = 0;
};

class TestHttpsServer {
  public:
    TestHttpsServer(const TestPki& pki, TestHandler handler, TestServerOptions options = {});
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const;  // "https://127.0.0.1:<port>"
    std::vector<TestRequest> requests() const;
    std::size_t request_count() const;
    void set_handler(TestHandler handler);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 with nothing listening (bound, then closed).
std::uint16_t unused_loopback_port();

}  // namespace zel::testsupport
