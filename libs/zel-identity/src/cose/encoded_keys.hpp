#pragma once
// The encoded keys of one map, in one buffer, for the writer's sort and the
// reader's duplicate check.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "zel/identity/cbor.hpp"

namespace zel::identity::detail {

class EncodedKeys {
  public:
    explicit EncodedKeys(const CborValue::Map& map) : ends_(map.size()) {
        for (std::size_t i = 0; i < map.size(); ++i) {
            encode_cbor_value(map[i].first, bytes_);
            ends_[i] = bytes_.size();
        }
    }

    std::size_t size() const { return ends_.size(); }

    std::span<const std::uint8_t> key(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::span(bytes_).subspan(begin, ends_[i] - begin);
    }

    // Bytewise; where one key is a prefix of the other, the shorter first.
    bool less(std::size_t a, std::size_t b) const {
        const auto x = key(a), y = key(b);
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    }

    bool strictly_ascending() const {
        for (std::size_t i = 1; i < size(); ++i) {
            if (!less(i - 1, i))
                return false;
        }
        return true;
    }

    // Indexes in sorted key order; equal keys keep their relative order.
    std::vector<std::size_t> sorted_order() const {
        std::vector<std::size_t> order(size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [this](std::size_t a, std::size_t b) { return less(a, b); });
        return order;
    }

    bool has_duplicate() const {
        if (strictly_ascending())
            return false;
        const auto order = sorted_order();
        for (std::size_t i = 1; i < order.size(); ++i) {
            if (!less(order[i - 1], order[i]))
                return true;
        }
        return false;
    }

  private:
    CborValue::Bytes bytes_;  // a key may be a secret's bytes too
    std::vector<std::size_t> ends_;
};

}  // namespace zel::identity::detail
