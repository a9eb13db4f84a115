#pragma once
// The strict JSON pull reader.
//
// A Reader reads one JSON text (or one buffered Value) value by value. Typed
// records are read with read_record: it matches member names against the
// declared ones, refuses an undeclared or repeated member at its name, and
// reports missing required members when the object ends. Every fault carries
// the texts and positions the contracts fix; a Reader over a buffered Value
// gives the same texts without positions.
//
//     constexpr json::Field kVideoFields[] = {{"bitrate_bps"}, {"max_fps"}, {"monitor"}};
//     constexpr json::Record kVideo{"struct Video", kVideoFields};
//
//     json::Status read(json::Reader& r, Video& v) {
//         return r.read_record(kVideo, [&](std::size_t field, json::Reader& r) {
//             switch (field) {
//                 case 0: return r.read(v.bitrate_bps);
//                 case 1: return r.read(v.max_fps);
//                 default: return r.read(v.monitor);
//             }
//         });
//     }
//
// A value's own refusal (a text that breaks its type's rule) is reported with
// r.fail("..."), which places it where the reader stands.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel/json/error.hpp"
#include "zel/json/value.hpp"

namespace zel::json {

// Arrays and objects nest at most this deep, the outermost value counting as
// the first level.
inline constexpr std::size_t kMaxDepth = 127;

// A non-owning reference to a callable, so the reading loops live in the
// library and not in every caller.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
  public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
        FunctionRef(F&& f)  // NOLINT: implicit on purpose
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
          }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

  private:
    void* obj_;
    R (*call_)(void*, A...);
};

struct Field {
    std::string_view name;
    bool required = false;
};

enum class Undeclared {
    Refuse,  // "unknown field `{name}`, expected {declared}" at its name
    Skip,    // its value is read to its end, whatever its kind, and dropped
};

struct Record {
    std::string_view expected;  // "struct Config"
    std::span<const Field> fields;
    Undeclared undeclared = Undeclared::Refuse;
};

std::string declared_list(std::span<const Field> fields);

class Reader;
using MemberFn = FunctionRef<Status(std::string_view name, Reader& r)>;
using ItemFn = FunctionRef<Status(Reader& r)>;
using FieldFn = FunctionRef<Status(std::size_t field, Reader& r)>;

class Reader {
  public:
    // A text held as UTF-8. Strings are still checked: a string that is not
    // valid UTF-8 is refused with "invalid unicode code point".
    explicit Reader(std::string_view text);
    explicit Reader(std::span<const std::byte> bytes);
    explicit Reader(std::span<const std::uint8_t> bytes);
    // Reads a buffered value; faults carry no position.
    static Reader over(const Value& value) { return Reader(&value); }

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // After the one value: only whitespace may follow ("trailing characters").
    [[nodiscard]] Status finish();

    [[nodiscard]] Status read(bool& out);
    [[nodiscard]] Status read(std::uint64_t& out);
    [[nodiscard]] Status read(std::uint32_t& out);
    [[nodiscard]] Status read(std::int64_t& out);
    [[nodiscard]] Status read(double& out);
    // The nearest 32-bit value; beyond its range, infinity of the same sign.
    [[nodiscard]] Status read(float& out);
    [[nodiscard]] Status read(std::string& out) { return read_string(out, "a string"); }
    [[nodiscard]] Status read(Value& out);

    // `expected` names the member's type in "invalid type" ("path string").
    [[nodiscard]] Status read_string(std::string& out, std::string_view expected);
    // Integers with the type's name in the diagnostics ("u64", "u32" ...).
    [[nodiscard]] Status read_u64(std::uint64_t& out, std::string_view expected, std::uint64_t max);

    // null is the absent value.
    template <class T>
    [[nodiscard]] Status read(std::optional<T>& out) {
        auto null = take_null();
        if (!null) {
            return std::unexpected(std::move(null.error()));
        }
        if (*null) {
            out.reset();
            return {};
        }
        T v{};
        if (auto s = read(v); !s) {
            return s;
        }
        out = std::move(v);
        return {};
    }

    template <class T>
    [[nodiscard]] Status read(std::vector<T>& out) {
        out.clear();
        return read_array([&](Reader& r) -> Status {
            T v{};
            if (auto s = r.read(v); !s) {
                return s;
            }
            out.push_back(std::move(v));
            return {};
        });
    }

    // Consumes a null and gives true; leaves any other value in place.
    [[nodiscard]] Result<bool> take_null();

    // Reads the next value to its end and drops it. Iterative: the nesting
    // limit does not apply inside it.
    [[nodiscard]] Status skip_value();

    // An array, each item read by `item`.
    [[nodiscard]] Status read_array(ItemFn item, std::string_view expected = "a sequence");

    // An object member by member. `member` gets each name with the value
    // still unread; it reads the value with this reader, or leaves it to be
    // skipped. An error it returns without position is placed at the name.
    [[nodiscard]] Status read_object(std::string_view expected, MemberFn member);

    [[nodiscard]] Status read_record(const Record& record, FieldFn field);

    // A string that must be one of `names`: "unknown variant `{value}`,
    // expected {declared}".
    [[nodiscard]] Status read_variant(std::span<const std::string_view> names, std::size_t& index);

    // A refusal at the place the reader stands (none over a buffered value).
    Error fail(std::string message) const;

    // Where a fault met now would be reported (nothing over a buffered value).
    std::optional<Position> position() const;

  private:
    explicit Reader(const Value* value) : value_(value) {}
    bool buffered() const { return value_ != nullptr; }
    int peek() const { return i_ < n_ ? s_[i_] : -1; }
    bool at_end() const { return i_ >= n_; }
    void skip_ws() {
        // Most values follow their comma or colon with no space.
        if (i_ < n_ && s_[i_] > ' ') {
            return;
        }
        skip_ws_slow();
    }
    void skip_ws_slow();

    Error error_at(std::size_t index, std::string message) const;
    Error error(Syntax code) const;       // up to the last byte read
    Error peek_error(Syntax code) const;  // including the byte looked at
    Error member_error(std::string message);

    // Moves to the start of the next value: the member's colon, whitespace,
    // and "EOF while parsing a value" at the end.
    [[nodiscard]] Result<int> begin_value();
    [[nodiscard]] Status expect_ident(std::string_view rest);
    [[nodiscard]] Status ident(std::string_view word);
    [[nodiscard]] Result<Number> parse_number(bool positive);
    [[nodiscard]] Result<std::string_view> parse_string(std::string& scratch);
    bool quick_string(std::string_view& out);
    [[nodiscard]] Status parse_escape(std::string& scratch);
    [[nodiscard]] Result<std::uint16_t> hex4();
    [[nodiscard]] Status ignore_string();
    [[nodiscard]] Status ignore_number();
    [[nodiscard]] Result<Number> number_value(std::string_view expected);
    Error invalid_type_here(std::string_view expected);
    Error invalid_type_of(const Value& v, std::string_view expected) const;
    Error invalid_value(const Number& n, std::string_view expected) const;
    Error invalid_type(const Number& n, std::string_view expected) const;
    [[nodiscard]] Status enter();
    [[nodiscard]] Status read_value_text(Value& out);
    [[nodiscard]] Status read_array_value(Value& out);
    [[nodiscard]] Status read_object_value(Value& out);
    void reserve_stacks();
    bool scalar_next();

    const unsigned char* s_ = nullptr;
    std::size_t n_ = 0;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
    bool pending_colon_ = false;
    const Value* value_ = nullptr;
    // Items and members of the containers being read, innermost last: each
    // container takes its own once complete, in one block of the right size,
    // so a value's vectors never grow while it is read.
    std::vector<Value> items_;
    std::vector<Member> members_;
};

// Reads one whole text: `read(reader, out)`, then nothing but whitespace.
template <class T, class F>
[[nodiscard]] Result<T> parse(std::string_view text, F&& read) {
    Reader r(text);
    T out{};
    if (auto s = read(r, out); !s) {
        return std::unexpected(std::move(s.error()));
    }
    if (auto s = r.finish(); !s) {
        return std::unexpected(std::move(s.error()));
    }
    return out;
}

// One whole text as a buffered value.
[[nodiscard]] Result<Value> parse_value(std::string_view text);

}  // namespace zel::json
