#include <algorithm>
#include <functional>
#include <optional>

#include "encoded_keys.hpp"
#include "zel/base/utf8.hpp"
#include "zel/identity/cbor.hpp"

namespace zel::identity {
namespace {

// A generic reader of one CBOR item, converted into the value model as it
// goes. It accepts what RFC 8949 calls well-formed (long heads, indefinite
// lengths, bignums), since those are "not deterministic" rather than
// "malformed"; the caller tells them apart by re-encoding. Every failure
// here is Malformed, so the first one found ends the read.
class ItemReader {
  public:
    explicit ItemReader(std::span<const std::uint8_t> in) : in_(in) {}

    // `depth` is the number of arrays, maps and tags already open.
    std::optional<CborValue> read_item(std::size_t depth) {
        const auto head = read_head();
        if (!head)
            return std::nullopt;
        switch (head->major) {
            case 0:
                return CborValue::integer(head->arg);
            case 1:  // negative integers are outside the model
                return std::nullopt;
            case 2: {
                auto b = read_string(*head);
                if (!b)
                    return std::nullopt;
                return CborValue::bytes(std::move(*b));
            }
            case 3: {
                auto t = read_string(*head);
                if (!t)
                    return std::nullopt;
                return CborValue::text(
                    std::string_view(reinterpret_cast<const char*>(t->data()), t->size()));
            }
            case 4:
                return read_array(*head, depth);
            case 5:
                return read_map(*head, depth);
            case 6:
                return read_tag(*head);
            default:
                if (head->indefinite)
                    return std::nullopt;  // a break outside its item
                if (head->ai == 20)
                    return CborValue::boolean(false);
                if (head->ai == 21)
                    return CborValue::boolean(true);
                return std::nullopt;  // null, undefined, floats, other simple values
        }
    }

  private:
    struct Head {
        std::uint8_t major;
        std::uint8_t ai;
        std::uint64_t arg;
        bool indefinite;
    };

    static constexpr std::uint8_t kBreak = 0xff;

    std::size_t remaining() const { return in_.size() - pos_; }

    bool at_break() const { return pos_ < in_.size() && in_[pos_] == kBreak; }

    std::optional<Head> read_head() {
        if (pos_ >= in_.size())
            return std::nullopt;
        const std::uint8_t b = in_[pos_++];
        Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 0x1f), 0, false};
        if (h.ai < 24) {
            h.arg = h.ai;
        } else if (h.ai <= 27) {
            const std::size_t n = std::size_t{1} << (h.ai - 24);
            if (remaining() < n)
                return std::nullopt;
            for (std::size_t i = 0; i < n; ++i)
                h.arg = (h.arg << 8) | in_[pos_++];
        } else if (h.ai == 31) {
            if (h.major == 0 || h.major == 1 || h.major == 6)
                return std::nullopt;
            h.indefinite = true;
        } else {
            return std::nullopt;  // reserved 28 to 30
        }
        return h;
    }

    // Bytes of a definite string whose head was just read. The declared
    // length is checked against the input before anything is reserved.
    bool take_bytes(std::uint64_t length, CborValue::Bytes& out) {
        if (length > remaining())
            return false;
        const auto n = static_cast<std::size_t>(length);
        out.insert(out.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }

    static bool valid_text(std::span<const std::uint8_t> bytes) {
        return base::is_valid_utf8(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    // A byte or text string, definite or as indefinite chunks of its own
    // major type. Each text chunk must be valid UTF-8 on its own.
    // Its buffer zeroes itself, as every block that held the input does.
    std::optional<CborValue::Bytes> read_string(const Head& head) {
        CborValue::Bytes out;
        const bool text = head.major == 3;
        if (!head.indefinite) {
            if (!take_bytes(head.arg, out))
                return std::nullopt;
            if (text && !valid_text(out))
                return std::nullopt;
            return out;
        }
        for (;;) {
            if (at_break()) {
                ++pos_;
                return out;
            }
            const auto chunk = read_head();
            if (!chunk || chunk->major != head.major || chunk->indefinite)
                return std::nullopt;
            const std::size_t start = out.size();
            if (!take_bytes(chunk->arg, out))
                return std::nullopt;
            if (text && !valid_text(std::span(out).subspan(start)))
                return std::nullopt;
        }
    }

    // Items are read until the count is reached or the input runs out; the
    // count itself never reserves memory, so a large count costs nothing
    // before its items are actually there.
    std::optional<CborValue> read_array(const Head& head, std::size_t depth) {
        if (depth + 1 > kCborMaxNesting)
            return std::nullopt;
        CborValue::Array items;
        for (std::uint64_t i = 0; head.indefinite || i < head.arg; ++i) {
            if (head.indefinite && at_break()) {
                ++pos_;
                break;
            }
            auto item = read_item(depth + 1);
            if (!item)
                return std::nullopt;
            items.push_back(std::move(*item));
        }
        return CborValue::array(std::move(items));
    }

    std::optional<CborValue> read_map(const Head& head, std::size_t depth) {
        if (depth + 1 > kCborMaxNesting)
            return std::nullopt;
        CborValue::Map entries;
        for (std::uint64_t i = 0; head.indefinite || i < head.arg; ++i) {
            if (head.indefinite && at_break()) {
                ++pos_;
                break;
            }
            auto key = read_item(depth + 1);
            if (!key)
                return std::nullopt;
            auto value = read_item(depth + 1);
            if (!value)
                return std::nullopt;
            entries.emplace_back(std::move(*key), std::move(*value));
        }
        // Duplicate keys are compared in their deterministic encoding, so
        // two spellings of the same key are the same key.
        if (entries.size() >= 2 && detail::EncodedKeys(entries).has_duplicate()) {
            return std::nullopt;
        }
        return CborValue::map(std::move(entries));
    }

    // Only a bignum (tag 2 or 3 over a definite byte string of at most 16
    // bytes) is read as a value: an integer, which is then either Int or
    // out of range. Every other tag is outside the model.
    std::optional<CborValue> read_tag(const Head& head) {
        if (head.arg != 2 && head.arg != 3)
            return std::nullopt;
        const auto inner = read_head();
        if (!inner || inner->major != 2 || inner->indefinite || inner->arg > 16)
            return std::nullopt;
        CborValue::Bytes magnitude;
        if (!take_bytes(inner->arg, magnitude))
            return std::nullopt;
        if (head.arg == 3)
            return std::nullopt;  // negative
        const auto first =
            std::find_if(magnitude.begin(), magnitude.end(), [](std::uint8_t b) { return b != 0; });
        if (magnitude.end() - first > 8)
            return std::nullopt;  // beyond 64 bits
        std::uint64_t n = 0;
        for (auto it = first; it != magnitude.end(); ++it)
            n = (n << 8) | *it;
        return CborValue::integer(n);
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<CborValue, ContextError> decode_cbor_deterministic(
    std::span<const std::uint8_t> input) {
    ItemReader reader(input);
    auto value = reader.read_item(0);
    if (!value)
        return std::unexpected(ContextError::malformed());
    // The one form accepted is the writer's own: anything else that reads
    // (long heads, indefinite lengths, unsorted keys, bignums, trailing
    // bytes) differs from the re-encoding.
    CborValue::Bytes again;  // the input's copy: zeroed as it goes
    again.reserve(input.size());
    encode_cbor_value(*value, again);
    if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) {
        return std::unexpected(ContextError::not_deterministic());
    }
    return std::move(*value);
}

}  // namespace zel::identity
