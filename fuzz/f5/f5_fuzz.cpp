// decode_message on arbitrary bytes: never a crash, always a message or an
// F5CodecError (only "too large" above the limit); whatever is accepted encodes to a text that decodes to the
// same message and encodes to the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "zel/proto/f5.hpp"

using namespace zel::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

    if (size > 0) {
        auto small = decode_message(text, size - 1);
        if (small || small.error().kind != F5CodecError::Kind::TooLarge)
            std::abort();
    }

    constexpr std::size_t kLimit = 278528;
    auto m = decode_message(text, kLimit);
    if (size > kLimit) {
        // Above the limit the only answer is "too large", before any reading.
        if (m || m.error().kind != F5CodecError::Kind::TooLarge)
            std::abort();
        return 0;
    }
    if (!m) {
        if (m.error().kind != F5CodecError::Kind::OutOfContract || m.error().reason.empty())
            std::abort();
        (void)to_text(m.error());
        return 0;
    }
    (void)debug_form(*m);
    (void)m->session_id();
    auto first = encode_message(*m, kNoLimit);
    if (!first)
        std::abort();
    auto again = decode_message(*first, kNoLimit);
    if (!again || !(*again == *m))
        std::abort();
    auto second = encode_message(*again, kNoLimit);
    if (!second || *second != *first)
        std::abort();
    return 0;
}
