// DTLS records that someone who knows a port of ours, but is no peer of
// ICE, may send while a handshake runs: one of each kind that could end or
// stall it if it were taken.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zel::rtc::test {

using RecordBytes = std::vector<std::uint8_t>;

inline RecordBytes dtls_record(std::uint8_t type, std::uint16_t epoch, const RecordBytes& body) {
    RecordBytes r = {type,
                     0xFE,
                     0xFD,
                     static_cast<std::uint8_t>(epoch >> 8),
                     static_cast<std::uint8_t>(epoch),
                     0,
                     0,
                     0,
                     0,
                     0,
                     5,
                     static_cast<std::uint8_t>(body.size() >> 8),
                     static_cast<std::uint8_t>(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

inline RecordBytes dtls_handshake(std::uint8_t msg_type, std::uint16_t msg_seq,
                                  const RecordBytes& body) {
    auto n = static_cast<std::uint8_t>(body.size());
    RecordBytes m = {msg_type,
                     0,
                     0,
                     n,
                     static_cast<std::uint8_t>(msg_seq >> 8),
                     static_cast<std::uint8_t>(msg_seq),
                     0,
                     0,
                     0,
                     0,
                     0,
                     n};
    m.insert(m.end(), body.begin(), body.end());
    return dtls_record(22, 0, m);
}

inline std::vector<std::pair<const char*, RecordBytes>> stranger_dtls_records() {
    RecordBytes hello = {0xFE, 0xFD};
    hello.resize(34, 0x22);
    hello.insert(hello.end(), {0, 0, 0, 2, 0xC0, 0x2B, 1, 0});
    return {
        {"fatal alert", dtls_record(21, 0, {2, 40})},
        {"close_notify", dtls_record(21, 0, {1, 0})},
        {"client hello", dtls_handshake(1, 0, hello)},
        {"garbage handshake", dtls_handshake(11, 1, RecordBytes(40, 0x44))},
        {"epoch-0 data", dtls_record(23, 0, RecordBytes(40, 0x55))},
        {"hello verify request", dtls_handshake(3, 0, {0xFE, 0xFF, 2, 9, 9})},
        {"change cipher spec", dtls_record(20, 0, {1})},
    };
}

}  // namespace zel::rtc::test
