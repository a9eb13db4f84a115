// Run: build/fuzz/fuzz/agent-net-bodies/fuzz-agent-net-bodies <corpus dir>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zel/agent_net/authz_keys.hpp"
#include "zel/agent_net/turn_grant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    if (auto grant = zel::agent_net::validate_turn_grant(body)) {
        // A grant that passed holds only what the rules allow.
        if (grant->servers.empty() || grant->servers.size() > 16)
            __builtin_trap();
        for (const auto& s : grant->servers)
            if (s.urls.empty() || s.urls.size() > 16)
                __builtin_trap();
    }
    if (auto list = zel::agent_net::read_authz_keys_body(body)) {
        if (list->size() < 48 || list->size() > 6144)
            __builtin_trap();
    }
    (void)zel::agent_net::parse_grant_expiry(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
