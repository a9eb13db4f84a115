#pragma once
// Deterministic CBOR (the core deterministic encoding of RFC 8949 4.2.1)
// over the small value model the signed payloads use: unsigned integers,
// byte strings, texts, booleans, arrays and maps. No negative numbers,
// floats, null or tags.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zel/identity/context_error.hpp"
#include "zel/proto/secret.hpp"

namespace zel::identity {

// Arrays, maps and tags nested deeper than this are refused as Malformed.
inline constexpr std::size_t kCborMaxNesting = 256;

// Every value's storage is zeroed before it goes back to the heap: what is
// decoded may be a secret (a session authorization is the bearer of the
// relay-credential request), and a container that grows, is moved from or
// is dropped leaves no copy of it behind.
class CborValue {
  public:
    enum class Kind : std::uint8_t { Int, Bytes, Text, Bool, Array, Map };

    template <class T>
    using Zeroing = proto::ZeroingAllocator<T>;
    using Bytes = std::vector<std::uint8_t, Zeroing<std::uint8_t>>;
    using Text = proto::WipedString;
    using Array = std::vector<CborValue, Zeroing<CborValue>>;
    using Entry = std::pair<CborValue, CborValue>;
    // An ordered list of pairs, not a dictionary: the writer sorts a copy,
    // the reader keeps the input's order.
    using Map = std::vector<Entry, Zeroing<Entry>>;

    CborValue() : value_(std::uint64_t{0}) {}

    static CborValue integer(std::uint64_t n) { return CborValue(std::in_place, n); }
    static CborValue bytes(Bytes b) { return CborValue(std::in_place, std::move(b)); }
    static CborValue bytes(std::span<const std::uint8_t> b) {
        return CborValue(std::in_place, Bytes(b.begin(), b.end()));
    }
    static CborValue text(std::string_view t) { return CborValue(std::in_place, Text(t)); }
    static CborValue boolean(bool b) { return CborValue(std::in_place, b); }
    static CborValue array(Array a) { return CborValue(std::in_place, std::move(a)); }
    static CborValue map(Map m) { return CborValue(std::in_place, std::move(m)); }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

    // The content when the value is of that variant, else nullptr.
    const std::uint64_t* if_int() const noexcept { return std::get_if<std::uint64_t>(&value_); }
    const Bytes* if_bytes() const noexcept { return std::get_if<Bytes>(&value_); }
    const Text* if_text() const noexcept { return std::get_if<Text>(&value_); }
    const bool* if_bool() const noexcept { return std::get_if<bool>(&value_); }
    const Array* if_array() const noexcept { return std::get_if<Array>(&value_); }
    const Map* if_map() const noexcept { return std::get_if<Map>(&value_); }
    Bytes* if_bytes() noexcept { return std::get_if<Bytes>(&value_); }
    Text* if_text() noexcept { return std::get_if<Text>(&value_); }
    Array* if_array() noexcept { return std::get_if<Array>(&value_); }
    Map* if_map() noexcept { return std::get_if<Map>(&value_); }

    // Same variant, equal contents; maps compare pair by pair in order.
    friend bool operator==(const CborValue& a, const CborValue& b);

  private:
    using Storage = std::variant<std::uint64_t, Bytes, Text, bool, Array, Map>;
    // Tagged, so that it never competes with the copy constructor.
    template <typename T>
    CborValue(std::in_place_t, T&& v)
        : value_(std::in_place_type<std::decay_t<T>>, std::forward<T>(v)) {}
    Storage value_;
};

// A compact diagnostic form for test output, e.g. {1: h'00ff', 2: [true, "a"]}.
std::ostream& operator<<(std::ostream& out, const CborValue& value);

// Appends the head of an item of major type `major` (0 to 7) with argument
// n, always in its shortest form.
void append_cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t n);
void append_cbor_head(CborValue::Bytes& out, std::uint8_t major, std::uint64_t n);

// Appends the deterministic encoding of the value; into zeroing storage
// where the value may be a secret.
void encode_cbor_value(const CborValue& value, std::vector<std::uint8_t>& out);
void encode_cbor_value(const CborValue& value, CborValue::Bytes& out);

std::vector<std::uint8_t> cbor_to_bytes(const CborValue& value);

// The value whose deterministic encoding is exactly `input`. Malformed when
// the bytes are not one readable item of the model; NotDeterministic when
// they are, but not in deterministic form or followed by more bytes.
[[nodiscard]] std::expected<CborValue, ContextError> decode_cbor_deterministic(
    std::span<const std::uint8_t> input);

}  // namespace zel::identity
