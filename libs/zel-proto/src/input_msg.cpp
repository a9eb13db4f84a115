#include "zel/proto/input_msg.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>

#include "zel/base/try.hpp"
#include "zel/json/reader.hpp"
#include "zel/json/value.hpp"
#include "zel/json/writer.hpp"

namespace zel::proto {

namespace {

using json::Error;
using json::Status;
using json::Value;

constexpr std::array<std::string_view, 5> kTags = {"m", "b", "w", "k", "r"};
constexpr std::array<std::string_view, 3> kButtons = {"0", "1", "2"};

// The declared fields of each variant, in order.
using FieldNames = std::array<std::string_view, 3>;
constexpr std::array<FieldNames, 5> kFields = {
    FieldNames{"seq", "x", "y"},    FieldNames{"down", "b", ""}, FieldNames{"dx", "dy", ""},
    FieldNames{"down", "code", ""}, FieldNames{"", "", ""},
};
constexpr std::array<std::size_t, 5> kFieldCount = {3, 2, 2, 2, 0};

Error plain(std::string message) {
    return Error{std::move(message), std::nullopt};
}

Status read_i32(const Value& v, std::int32_t& out) {
    std::int64_t wide = 0;
    auto r = json::Reader::over(v);
    if (auto s = r.read(wide); !s)
        return s;
    if (wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(
            plain(fmt::format("invalid value: integer `{}`, expected i32", wide)));
    out = static_cast<std::int32_t>(wide);
    return {};
}

template <class T>
Status read_as(const Value& v, T& out) {
    auto r = json::Reader::over(v);
    return r.read(out);
}

Status read_button(const Value& v, Button& out) {
    const auto text = v.as_string();
    if (!text) {
        // The button is never a number: let the reader name the wrong type.
        std::string ignored;
        auto r = json::Reader::over(v);
        return r.read_string(ignored, "a string");
    }
    for (std::size_t k = 0; k < kButtons.size(); ++k) {
        if (*text == kButtons[k]) {
            out = static_cast<Button>(k);
            return {};
        }
    }
    return std::unexpected(plain(json::unknown_variant(*text, kButtons)));
}

// Builds the variant from its fields, given in declared order.
json::Result<InputMsg> build(std::size_t tag, std::span<const Value* const> f) {
    switch (tag) {
        case 0: {
            input::Move m;
            ZEL_TRY_VOID(read_as(*f[0], m.seq));
            ZEL_TRY_VOID(read_as(*f[1], m.x));
            ZEL_TRY_VOID(read_as(*f[2], m.y));
            return InputMsg{m};
        }
        case 1: {
            input::Button m;
            ZEL_TRY_VOID(read_as(*f[0], m.down));
            ZEL_TRY_VOID(read_button(*f[1], m.b));
            return InputMsg{m};
        }
        case 2: {
            input::Wheel m;
            ZEL_TRY_VOID(read_i32(*f[0], m.dx));
            ZEL_TRY_VOID(read_i32(*f[1], m.dy));
            return InputMsg{m};
        }
        case 3: {
            input::Key m;
            ZEL_TRY_VOID(read_as(*f[0], m.down));
            ZEL_TRY_VOID(read_as(*f[1], m.code));
            return InputMsg{std::move(m)};
        }
        default:
            return InputMsg{input::ReleaseAll{}};
    }
}

json::Result<std::size_t> tag_of(const Value& v) {
    std::size_t index = 0;
    auto r = json::Reader::over(v);
    ZEL_TRY_VOID(r.read_variant(kTags, index));
    return index;
}

json::Result<InputMsg> from_object(std::span<const json::Member> members) {
    const Value* tag_value = nullptr;
    for (const auto& m : members) {
        if (m.name != "t")
            continue;
        if (tag_value)
            return std::unexpected(plain(json::duplicate_field("t")));
        tag_value = &m.value;
    }
    if (!tag_value)
        return std::unexpected(plain(json::missing_field("t")));
    auto tag = tag_of(*tag_value);
    if (!tag)
        return std::unexpected(tag.error());
    if (*tag == 4)
        return InputMsg{input::ReleaseAll{}};
    const auto& names = kFields[*tag];
    const std::size_t count = kFieldCount[*tag];
    std::array<const Value*, 3> fields{};
    for (const auto& m : members) {
        for (std::size_t k = 0; k < count; ++k) {
            if (m.name != names[k])
                continue;
            if (fields[k])
                return std::unexpected(plain(json::duplicate_field(names[k])));
            fields[k] = &m.value;
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (!fields[k])
            return std::unexpected(plain(json::missing_field(names[k])));
    }
    return build(*tag, std::span<const Value* const>(fields.data(), count));
}

json::Result<InputMsg> from_array(std::span<const Value> items) {
    if (items.empty())
        return std::unexpected(plain(json::missing_field("t")));
    auto tag = tag_of(items[0]);
    if (!tag)
        return std::unexpected(tag.error());
    const std::size_t count = kFieldCount[*tag];
    if (items.size() != count + 1)
        return std::unexpected(plain(fmt::format(
            "invalid length {}, expected a sequence of {} elements", items.size(), count + 1)));
    std::array<const Value*, 3> fields{};
    for (std::size_t k = 0; k < count; ++k)
        fields[k] = &items[k + 1];
    return build(*tag, std::span<const Value* const>(fields.data(), count));
}

}  // namespace

json::Result<InputMsg> parse_input_msg(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (const auto object = value->as_object())
        return from_object(*object);
    if (const auto array = value->as_array())
        return from_array(*array);
    return std::unexpected(plain("invalid type: expected a map or a sequence"));
}

std::string input_msg_serialize(const InputMsg& message) {
    json::Writer w;
    w.begin_object();
    w.key("t");
    w.string(kTags[message.index()]);
    std::visit(
        [&w](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, input::Move>) {
                w.key("seq");
                w.u64(m.seq);
                w.key("x");
                w.f64(m.x);
                w.key("y");
                w.f64(m.y);
            } else if constexpr (std::is_same_v<T, input::Button>) {
                w.key("down");
                w.boolean(m.down);
                w.key("b");
                w.string(kButtons[static_cast<std::size_t>(m.b)]);
            } else if constexpr (std::is_same_v<T, input::Wheel>) {
                w.key("dx");
                w.i64(m.dx);
                w.key("dy");
                w.i64(m.dy);
            } else if constexpr (std::is_same_v<T, input::Key>) {
                w.key("down");
                w.boolean(m.down);
                w.key("code");
                w.string(m.code);
            }
        },
        message);
    w.end_object();
    return w.take();
}

}  // namespace zel::proto
