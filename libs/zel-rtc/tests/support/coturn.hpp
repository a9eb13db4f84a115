#pragma once
// Debian's coturn on 127.0.0.1 with one long-term user, on a free port,
// stopped (SIGTERM, then SIGKILL) when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zel/rtc/address.hpp"

namespace zel::rtc::testsupport {

class Coturn {
  public:
    static constexpr std::string_view kUser = "kesto-test";
    static constexpr std::string_view kPassword = "relay-pass-1";
    static constexpr std::string_view kRealm = "kesto";

    Coturn() = default;
    ~Coturn();
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    // Starts it and waits until it answers a STUN Binding request; false
    // when it did not come up (log() says why).
    bool start();

    SocketAddr address() const { return {IpAddr::v4(127, 0, 0, 1), port_}; }
    std::string log() const;

  private:
    bool wait_ready();

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zel::rtc::testsupport
