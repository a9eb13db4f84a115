#include "json_forms.hpp"

namespace zel::proto::detail {

json::Status read_base64_into(json::Reader& r, std::span<std::uint8_t> out) {
    std::string text;
    if (auto s = r.read_string(text, kBase64Expected); !s)
        return s;
    if (auto d = decode_base64url_into(text, out); !d) {
        return std::unexpected(r.fail(std::string(to_text(d.error()))));
    }
    return {};
}

json::Status read_base64_secret32(json::Reader& r, Secret32& out) {
    std::string text;
    auto s = r.read_string(text, kBase64Expected);
    if (s) {
        auto d = decode_base64url_into(text, out.mutable_bytes());
        if (!d)
            s = std::unexpected(r.fail(std::string(to_text(d.error()))));
    }
    secure_clear(text);
    return s;
}

json::Status read_base64_bounded(json::Reader& r, std::vector<std::uint8_t>& out, std::size_t min,
                                 std::size_t max) {
    std::string text;
    if (auto s = r.read_string(text, kBase64Expected); !s)
        return s;
    auto d = decode_base64url_bounded(text, min, max);
    if (!d)
        return std::unexpected(r.fail(std::string(to_text(d.error()))));
    out = std::move(*d);
    return {};
}

json::Status read_base64_bounded(json::Reader& r,
                                 std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>& out,
                                 std::size_t min, std::size_t max) {
    std::string text;
    auto s = r.read_string(text, kBase64Expected);
    if (s) {
        auto d = decode_base64url_bounded(text, min, max);
        if (d) {
            out.assign(d->begin(), d->end());
            if (!d->empty())
                secure_zero(d->data(), d->size());
        } else {
            s = std::unexpected(r.fail(std::string(to_text(d.error()))));
        }
    }
    secure_clear(text);
    return s;
}

json::Status read_enum(json::Reader& r, std::span<const std::string_view> names,
                       std::size_t& index) {
    std::string text;
    if (auto s = r.read_string(text, "a string"); !s)
        return s;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == text) {
            index = k;
            return {};
        }
    }
    return std::unexpected(
        r.fail("unknown variant `" + text + "`, expected " + json::declared_list(names)));
}

}  // namespace zel::proto::detail
