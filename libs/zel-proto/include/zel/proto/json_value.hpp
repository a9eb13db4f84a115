#pragma once
// Any JSON value read strictly (trailing characters refused), for answers
// whose content is not used but must still be JSON.

#include <expected>
#include <string_view>

#include "zel/json/value.hpp"
#include "zel/proto/read_error.hpp"

namespace zel::proto {

[[nodiscard]] std::expected<json::Value, ReadError> parse_json_value(std::string_view body);

}  // namespace zel::proto
