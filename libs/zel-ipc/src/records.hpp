#pragma once
// The strict readers of the JSON records the messages carry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zel/ipc/message.hpp"
#include "zel/json/reader.hpp"

namespace zel::ipc::records {

json::Status read_consent_wire(json::Reader& r, ConsentWire& out);
json::Status read_ask(json::Reader& r, msg::ConsentAsk& out);
json::Status read_reply(json::Reader& r, msg::ConsentReply& out);
json::Status read_status(json::Reader& r, StatusWire& out);

// The whole payload as one record, then nothing but white space.
template <class T, class F>
std::optional<T> parse_whole(std::span<const std::uint8_t> bytes, F read) {
    json::Reader r(bytes);
    T out{};
    if (!read(r, out) || !r.finish())
        return std::nullopt;
    return out;
}

}  // namespace zel::ipc::records
