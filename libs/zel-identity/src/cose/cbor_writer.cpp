#include <algorithm>
#include <numeric>
#include <ostream>

#include "encoded_keys.hpp"
#include "zel/base/hex.hpp"
#include "zel/identity/cbor.hpp"

namespace zel::identity {

bool operator==(const CborValue& a, const CborValue& b) {
    return a.value_ == b.value_;
}

namespace {

template <class Out>
void append_head(Out& out, std::uint8_t major, std::uint64_t n) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    auto put = [&](std::uint8_t ai, int bytes) {
        out.push_back(static_cast<std::uint8_t>(m | ai));
        for (int i = bytes - 1; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    };
    if (n < 24) {
        out.push_back(static_cast<std::uint8_t>(m | n));
    } else if (n <= 0xff) {
        put(24, 1);
    } else if (n <= 0xffff) {
        put(25, 2);
    } else if (n <= 0xffffffff) {
        put(26, 4);
    } else {
        put(27, 8);
    }
}

template <class Out>
void encode_into(const CborValue& value, Out& out) {
    switch (value.kind()) {
        case CborValue::Kind::Int:
            append_head(out, 0, *value.if_int());
            return;
        case CborValue::Kind::Bytes: {
            const auto& b = *value.if_bytes();
            append_head(out, 2, b.size());
            out.insert(out.end(), b.begin(), b.end());
            return;
        }
        case CborValue::Kind::Text: {
            const auto& t = *value.if_text();
            append_head(out, 3, t.size());
            out.insert(out.end(), t.begin(), t.end());
            return;
        }
        case CborValue::Kind::Bool:
            out.push_back(*value.if_bool() ? 0xf5 : 0xf4);
            return;
        case CborValue::Kind::Array: {
            const auto& a = *value.if_array();
            append_head(out, 4, a.size());
            for (const auto& item : a)
                encode_into(item, out);
            return;
        }
        case CborValue::Kind::Map: {
            const auto& m = *value.if_map();
            // Pairs sorted by their encoded keys, bytewise, the shorter of
            // two where one is a prefix first; equal keys keep their order
            // (and are both written: the reader refuses them).
            append_head(out, 5, m.size());
            if (m.size() < 2) {
                for (const auto& [k, v] : m) {
                    encode_into(k, out);
                    encode_into(v, out);
                }
                return;
            }
            const detail::EncodedKeys keys(m);
            auto write = [&](std::size_t i) {
                const auto k = keys.key(i);
                out.insert(out.end(), k.begin(), k.end());
                encode_into(m[i].second, out);
            };
            if (keys.strictly_ascending()) {
                for (std::size_t i = 0; i < m.size(); ++i)
                    write(i);
            } else {
                for (std::size_t i : keys.sorted_order())
                    write(i);
            }
            return;
        }
    }
}

}  // namespace

void append_cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t n) {
    append_head(out, major, n);
}
void append_cbor_head(CborValue::Bytes& out, std::uint8_t major, std::uint64_t n) {
    append_head(out, major, n);
}
void encode_cbor_value(const CborValue& value, std::vector<std::uint8_t>& out) {
    encode_into(value, out);
}
void encode_cbor_value(const CborValue& value, CborValue::Bytes& out) {
    encode_into(value, out);
}

std::vector<std::uint8_t> cbor_to_bytes(const CborValue& value) {
    std::vector<std::uint8_t> out;
    encode_cbor_value(value, out);
    return out;
}

std::ostream& operator<<(std::ostream& out, const CborValue& value) {
    switch (value.kind()) {
        case CborValue::Kind::Int:
            return out << *value.if_int();
        case CborValue::Kind::Bytes:
            return out << "h'" << base::hex_text(*value.if_bytes()) << "'";
        case CborValue::Kind::Text:
            return out << '"' << *value.if_text() << '"';
        case CborValue::Kind::Bool:
            return out << (*value.if_bool() ? "true" : "false");
        case CborValue::Kind::Array: {
            out << '[';
            const char* sep = "";
            for (const auto& item : *value.if_array()) {
                out << sep << item;
                sep = ", ";
            }
            return out << ']';
        }
        case CborValue::Kind::Map: {
            out << '{';
            const char* sep = "";
            for (const auto& [k, v] : *value.if_map()) {
                out << sep << k << ": " << v;
                sep = ", ";
            }
            return out << '}';
        }
    }
    return out;
}

}  // namespace zel::identity
