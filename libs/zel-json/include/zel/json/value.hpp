#pragma once
// A JSON value kept whole, for readers that must see a complete object before
// they read its members. Members stay in the order of the text, repeats
// included; number kinds stay apart.
//
// A value takes sixteen bytes: a kind byte, then either a short text of up
// to fifteen bytes in place, or a count and one pointer to its own block
// (long text, items, members), or a number. Buffered documents are mostly
// short names and small scalars, so most of them live in their containers'
// blocks with no allocation of their own.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::json {

enum class NumberKind : std::uint8_t {
    Unsigned,  // an integer from 0 to 2^64-1
    Negative,  // a negative integer that fits 64 bits
    Float,     // a fraction, an exponent, -0, or an integer beyond 64 bits
};

struct Number {
    NumberKind kind = NumberKind::Unsigned;
    // The member that `kind` names.
    union {
        std::uint64_t u = 0;
        std::int64_t i;
        double f;
    };

    static Number of_unsigned(std::uint64_t v) {
        Number n;
        n.u = v;
        return n;
    }
    static Number of_negative(std::int64_t v) {
        Number n;
        n.kind = NumberKind::Negative;
        n.i = v;
        return n;
    }
    static Number of_float(double v) {
        Number n;
        n.kind = NumberKind::Float;
        n.f = v;
        return n;
    }

    friend bool operator==(const Number& a, const Number& b);
};

// What an accessor found, or nothing. A view (or a scalar) is copied out:
// `*` gives it by value, so `for (auto& x : *v.as_array())` is safe.
template <class T>
class Found {
  public:
    Found() = default;
    Found(T v) : v_(v), has_(true) {}  // NOLINT: implicit on purpose
    explicit operator bool() const { return has_; }
    bool has_value() const { return has_; }
    T operator*() const { return v_; }
    const T* operator->() const { return &v_; }

  private:
    T v_{};
    bool has_ = false;
};

namespace detail {

// The sixteen bytes shared by String and Value. Byte 0 is the kind; a kind
// from 0 to 15 is a text of that many bytes held in bytes 1 to 15, so zeroed
// bytes are an empty text that owns nothing.
class Cell {
  protected:
    enum Tag : std::uint8_t {
        kShortMax = 15,
        kNull = 16,
        kFalse,
        kTrue,
        kUnsigned,
        kNegative,
        kFloat,
        kLongText,
        kArray,
        kObject,
    };
    static constexpr std::uint64_t kLow56 = (std::uint64_t{1} << 56) - 1;

    Cell() = default;
    explicit Cell(std::uint8_t tag) { raw_[0] = tag; }

    std::uint8_t tag() const { return raw_[0]; }
    bool is_text() const { return raw_[0] <= kShortMax || raw_[0] == kLongText; }

    // A count of up to 2^56-1 in bytes 1 to 7.
    std::size_t count() const {
        std::uint64_t w;
        std::memcpy(&w, raw_, 8);
        return static_cast<std::size_t>(std::endian::native == std::endian::little ? w >> 8
                                                                                  : w & kLow56);
    }
    std::uint64_t body() const {
        std::uint64_t w;
        std::memcpy(&w, raw_ + 8, 8);
        return w;
    }
    template <class T>
    T* block() const {
        T* p;
        std::memcpy(&p, raw_ + 8, sizeof p);
        return p;
    }
    void set_head(std::uint8_t tag, std::size_t count) {
        const std::uint64_t c = count;
        const std::uint64_t w = std::endian::native == std::endian::little ? c << 8 : c;
        std::memcpy(raw_, &w, 8);
        raw_[0] = tag;
    }
    void set(std::uint8_t tag, std::uint64_t body) {
        raw_[0] = tag;
        std::memcpy(raw_ + 8, &body, 8);
    }
    template <class T>
    void set_block(std::uint8_t tag, std::size_t count, T* p) {
        set_head(tag, count);
        std::memcpy(raw_ + 8, &p, sizeof p);
    }

    std::string_view text() const {
        if (raw_[0] <= kShortMax) {
            return {reinterpret_cast<const char*>(raw_ + 1), raw_[0]};
        }
        return {block<const char>(), count()};
    }
    char* text_bytes() {
        return raw_[0] <= kShortMax ? reinterpret_cast<char*>(raw_ + 1) : block<char>();
    }
    void set_text(std::string_view s) {
        if (s.size() <= kShortMax) {
            raw_[0] = static_cast<std::uint8_t>(s.size());
            copy_short(raw_ + 1, s.data(), s.size());
        } else {
            set_long_text(s);
        }
    }
    void set_long_text(std::string_view s);
    // Up to fifteen bytes in two overlapping fixed-size copies, no call.
    static void copy_short(unsigned char* d, const char* s, std::size_t n) {
        if (n >= 8) {
            std::memcpy(d, s, 8);
            std::memcpy(d + n - 8, s + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(d, s, 4);
            std::memcpy(d + n - 4, s + n - 4, 4);
        } else if (n > 0) {
            d[0] = static_cast<unsigned char>(s[0]);
            d[n / 2] = static_cast<unsigned char>(s[n / 2]);
            d[n - 1] = static_cast<unsigned char>(s[n - 1]);
        }
    }

    // Takes the other's bytes; the other is left owning nothing, and with no
    // copy of a short text (it may be a secret).
    void steal(Cell& other, std::uint8_t empty) {
        std::memcpy(raw_, other.raw_, sizeof raw_);
        std::memset(other.raw_, 0, sizeof raw_);
        other.raw_[0] = empty;
    }

    alignas(8) unsigned char raw_[16] = {};
};

}  // namespace detail

// A member name: its text in place when short, otherwise in its own block.
class String : private detail::Cell {
  public:
    String() = default;
    String(std::string_view s) { set_text(s); }  // NOLINT: implicit on purpose
    String(const std::string& s) : String(std::string_view(s)) {}  // NOLINT
    String(const char* s) : String(std::string_view(s)) {}         // NOLINT
    String(const String& o) : String(o.view()) {}
    String(String&& o) noexcept { steal(o, 0); }
    String& operator=(const String& o);
    String& operator=(String&& o) noexcept {
        if (this != &o) {
            release();
            steal(o, 0);
        }
        return *this;
    }
    ~String() { release(); }

    std::string_view view() const { return text(); }
    operator std::string_view() const { return text(); }  // NOLINT: implicit on purpose
    std::size_t size() const { return text().size(); }
    bool empty() const { return text().empty(); }
    const char* data() const { return text().data(); }

    friend bool operator==(const String& a, std::string_view b) { return a.text() == b; }

  private:
    friend class Value;
    void release() {
        if (tag() == kLongText) {
            free_text();
        }
    }
    void free_text();
};

struct Member;

class Value : private detail::Cell {
  public:
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    // What a value is built from; a finished value keeps its items and
    // members in one block of the exact size.
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

    Value() : Cell(kNull) {}
    Value(Null) : Value() {}
    Value(bool b) : Cell(b ? kTrue : kFalse) {}  // NOLINT: implicit on purpose
    Value(Number n);                             // NOLINT
    Value(std::string_view s) { set_text(s); }   // NOLINT
    Value(const std::string& s) : Value(std::string_view(s)) {}  // NOLINT
    Value(const char* s) : Value(std::string_view(s)) {}         // NOLINT
    Value(Array a) : Value(array_of(a)) {}                       // NOLINT
    Value(Object o);                                             // NOLINT
    Value(const Value& o);
    Value(Value&& o) noexcept { steal(o, kNull); }
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            release();
            steal(o, kNull);
        }
        return *this;
    }
    ~Value() { release(); }

    // Moves the items (members) into one new block; they are left null.
    static Value array_of(std::span<Value> items);
    static Value object_of(std::span<Member> members);

    Kind kind() const;
    bool is_null() const { return tag() == kNull; }
    Found<bool> as_bool() const;
    Found<Number> as_number() const;
    Found<std::string_view> as_string() const;
    Found<std::span<const Value>> as_array() const;
    Found<std::span<Value>> as_array();
    Found<std::span<const Member>> as_object() const;
    Found<std::span<Member>> as_object();

    friend bool operator==(const Value&, const Value&);
    friend void wipe_strings(Value& v);

  private:
    // Only long texts, items and members own a block.
    void release() {
        if (tag() >= kLongText) {
            free_block();
        }
    }
    void free_block();
};

struct Member {
    String name;
    Value value;
    friend bool operator==(const Member& a, const Member& b) {
        return a.name == b.name.view() && a.value == b.value;
    }
};

// Zeroes the bytes of every string in the value, its members' values
// included (not the names), for values that may hold secrets.
void wipe_strings(Value& v);

inline Found<bool> Value::as_bool() const {
    if (tag() == kTrue || tag() == kFalse) {
        return tag() == kTrue;
    }
    return {};
}

inline Found<std::string_view> Value::as_string() const {
    if (is_text()) {
        return text();
    }
    return {};
}

inline Found<std::span<const Value>> Value::as_array() const {
    if (tag() == kArray) {
        return std::span<const Value>(block<const Value>(), count());
    }
    return {};
}

inline Found<std::span<Value>> Value::as_array() {
    if (tag() == kArray) {
        return std::span<Value>(block<Value>(), count());
    }
    return {};
}

inline Found<std::span<const Member>> Value::as_object() const {
    if (tag() == kObject) {
        return std::span<const Member>(block<const Member>(), count());
    }
    return {};
}

inline Found<std::span<Member>> Value::as_object() {
    if (tag() == kObject) {
        return std::span<Member>(block<Member>(), count());
    }
    return {};
}

static_assert(sizeof(Value) == 16 && sizeof(String) == 16 && sizeof(Member) == 32);

}  // namespace zel::json
