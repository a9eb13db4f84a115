// Any datagram through the driver's Binding response reader. An answer
// carries the datagram's own id, and a success response built for it reads
// back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zel/transport/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zel::transport::stun;
    const std::span<const std::uint8_t> datagram(data, size);
    (void)stun_binding_request_id(datagram);
    const auto answer = parse_stun_binding_response(datagram);
    if (!answer)
        return 0;
    if (size < kHeaderSize ||
        !std::equal(answer->transaction_id.begin(), answer->transaction_id.end(), data + 8))
        std::abort();
    const auto again = build_stun_binding_success(answer->transaction_id, answer->mapped);
    if (parse_stun_binding_response(again) != answer)
        std::abort();
    return 0;
}
