/*
 * Implements the storage behind JSON values: numbers, texts and trees of arrays and objects, held
 * in cells whose tag decides how the remaining bytes are read. Scalars and short texts live inside
 * the cell, while long texts, array items and object members sit in a heap block owned by that
 * cell. Copying duplicates the whole tree, the two factories move their input into a fresh block,
 * and free_block takes a tree down through the element destructors.
 */
#include "zel/json/value.hpp"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <new>

namespace zel::json {

// Kinds are compared before values, so unsigned 60 and float 60.0 differ. Floats follow IEEE
// rules: 0.0 equals -0.0, and a NaN equals nothing, itself included.
bool operator==(const Number& a, const Number& b) {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case NumberKind::Unsigned:
            return a.u == b.u;
        case NumberKind::Negative:
            return a.i == b.i;
        case NumberKind::Float:
            return a.f == b.f;
    }
    return false;
}

namespace detail {

void Cell::set_long_text(std::string_view s) {
    // No terminating zero is stored, so the size given to set_block is the only record of where
    // the text ends. The cell is changed last, so a failed allocation leaves it as it was.
    char* p = static_cast<char*>(::operator new(s.size()));
    std::memcpy(p, s.data(), s.size());
    set_block(kLongText, s.size(), p);
}

}  // namespace detail

void String::free_text() {
    ::operator delete(block<char>());
    raw_[0] = 0;
}

String& String::operator=(const String& o) {
    if (this != &o) {
        String copy(o);
        *this = std::move(copy);
    }
    return *this;
}


Value::Value(Number n) {
    switch (n.kind) {
        case NumberKind::Unsigned:
            set(kUnsigned, n.u);
            break;
        // Kept as two's complement bits, so -1 is stored as 0xFFFFFFFFFFFFFFFF; as_number casts it
        // back.
        case NumberKind::Negative:
            set(kNegative, static_cast<std::uint64_t>(n.i));
            break;
        case NumberKind::Float:
            set(kFloat, std::bit_cast<std::uint64_t>(n.f));
            break;
    }
}

Value::Value(Object o) : Value(object_of(o)) {}

// Moves the items out of the caller's span; the moved-from elements still belong to the caller. An
// empty span gives count 0 and a null block.
Value Value::array_of(std::span<Value> items) {
    Value v;
    Value* block = nullptr;
    if (!items.empty()) {
        block = static_cast<Value*>(::operator new(items.size() * sizeof(Value)));
        for (std::size_t k = 0; k < items.size(); ++k) {
            new (block + k) Value(std::move(items[k]));
        }
    }
    v.set_block(kArray, items.size(), block);
    return v;
}

Value Value::object_of(std::span<Member> members) {
    Value v;
    Member* block = nullptr;
    if (!members.empty()) {
        block = static_cast<Member*>(::operator new(members.size() * sizeof(Member)));
        for (std::size_t k = 0; k < members.size(); ++k) {
            new (block + k) Member(std::move(members[k]));
        }
    }
    v.set_block(kObject, members.size(), block);
    return v;
}

// Starts as null and takes its real tag only when the payload is complete. If an element copy
// throws, ~Value does not run for this half-built object, so each branch has to clean up its own
// block.
Value::Value(const Value& o) : Cell(kNull) {
    switch (o.tag()) {
        case kLongText:
            set_text(o.text());
            break;
        case kArray: {
            const std::size_t n = o.count();
            Value* block = nullptr;
            if (n > 0) {
                block = static_cast<Value*>(::operator new(n * sizeof(Value)));
                // Declared outside the try so the handler knows how many items exist. If copying
                // item 2 throws, items 1 and 0 are destroyed and slot 2 is left alone.
                std::size_t k = 0;
                try {
                    for (; k < n; ++k) {
                        new (block + k) Value(o.block<const Value>()[k]);
                    }
                } catch (...) {
                    while (k > 0) {
                        block[--k].~Value();
                    }
                    ::operator delete(block);
                    throw;
                }
            }
            set_block(kArray, n, block);
            break;
        }
        case kObject: {
            const std::size_t n = o.count();
            Member* block = nullptr;
            if (n > 0) {
                block = static_cast<Member*>(::operator new(n * sizeof(Member)));
                std::size_t k = 0;
                try {
                    for (; k < n; ++k) {
                        new (block + k) Member(o.block<const Member>()[k]);
                    }
                } catch (...) {
                    while (k > 0) {
                        block[--k].~Member();
                    }
                    ::operator delete(block);
                    throw;
                }
            }
            set_block(kObject, n, block);
            break;
        }
        default:
            // Scalars and short texts own nothing.
            std::memcpy(raw_, o.raw_, sizeof raw_);
            break;
    }
}

Value& Value::operator=(const Value& o) {
    if (this != &o) {
        // The copy is complete before the old tree is released, which matters when o lies inside
        // *this, as when an array is replaced by one of its own items.
        Value copy(o);
        *this = std::move(copy);
    }
    return *this;
}

void Value::free_block() {
    switch (tag()) {
        case kLongText:
            ::operator delete(block<char>());
            break;
        case kArray: {
            Value* items = block<Value>();
            // Items go first, because deleting the raw block runs no destructors and nested blocks
            // would leak.
            for (std::size_t k = 0, n = count(); k < n; ++k) {
                items[k].~Value();
            }
            ::operator delete(items);
            break;
        }
        case kObject: {
            Member* members = block<Member>();
            for (std::size_t k = 0, n = count(); k < n; ++k) {
                members[k].~Member();
            }
            ::operator delete(members);
            break;
        }
        default:
            break;
    }
    // Drops the tag so the released block is not freed a second time.
    raw_[0] = kNull;
}

Value::Kind Value::kind() const {
    switch (tag()) {
        case kNull:
            return Kind::Null;
        case kFalse:
        case kTrue:
            return Kind::Bool;
        case kUnsigned:
        case kNegative:
        case kFloat:
            return Kind::Number;
        case kArray:
            return Kind::Array;
        case kObject:
            return Kind::Object;
        // Covers long texts and every tag not listed above, so a new non-text tag needs its own
        // case here.
        default:
            return Kind::String;
    }
}

Found<Number> Value::as_number() const {
    switch (tag()) {
        case kUnsigned:
            return Number::of_unsigned(body());
        case kNegative:
            return Number::of_negative(static_cast<std::int64_t>(body()));
        case kFloat:
            return Number::of_float(std::bit_cast<double>(body()));
        default:
            return {};
    }
}

bool operator==(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
        case Value::Kind::Null:
            return true;
        case Value::Kind::Bool:
            return a.tag() == b.tag();
        case Value::Kind::Number:
            return *a.as_number() == *b.as_number();
        case Value::Kind::String:
            return a.text() == b.text();
        case Value::Kind::Array: {
            const auto x = *a.as_array();
            const auto y = *b.as_array();
            return std::equal(x.begin(), x.end(), y.begin(), y.end());
        }
        case Value::Kind::Object: {
            // Order and repeats count: {"a":1,"b":2} and {"b":2,"a":1} are unequal.
            const auto x = *a.as_object();
            const auto y = *b.as_object();
            return std::equal(x.begin(), x.end(), y.begin(), y.end());
        }
    }
    return false;
}

// Zeroes text values in place, keeping their lengths, and leaves member names, numbers and
// booleans alone. A plain memset could be optimised away when the value is destroyed soon after;
// explicit_bzero is not.
void wipe_strings(Value& v) {
    if (v.is_text()) {
        explicit_bzero(v.text_bytes(), v.text().size());
    } else if (auto items = v.as_array()) {
        for (Value& item : *items) {
            wipe_strings(item);
        }
    } else if (auto members = v.as_object()) {
        for (Member& m : *members) {
            wipe_strings(m.value);
        }
    }
}

}  // namespace zel::json
