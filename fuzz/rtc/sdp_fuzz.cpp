// Any text as an offer: parse it, and when it parses let an endpoint answer
// it; the answer must parse again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/sdp.hpp"

namespace {

zel::rtc::RandomSource fixed_random() {
    return [](std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(i * 37 + 11);
        }
        return true;
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zel::rtc;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_candidate(text);
    auto offer = parse_offer(text);
    if (!offer) {
        return 0;
    }
    EndpointConfig config;
    config.random = fixed_random();
    static auto start = std::chrono::steady_clock::time_point{};
    auto ep = make_endpoint(config, start);
    if (!ep) {
        return 0;
    }
    auto host = *SocketAddr::parse("10.0.0.1:1000");
    (void)(*ep)->add_local_candidate({CandidateType::Host, host, host, "udp"});
    auto answer = (*ep)->accept_offer(*offer);
    if (answer && !parse_sdp(*answer)) {
        std::abort();
    }
    for (int i = 0; i < 64; ++i) {
        auto o = (*ep)->poll_output();
        if (!o || std::holds_alternative<Timeout>(*o)) {
            break;
        }
    }
    return 0;
}
