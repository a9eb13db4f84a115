#pragma once
// The device API's problem body (RFC 9457 members and the control plane's
// own), read strictly and then checked against the contract.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/proto/read_error.hpp"
#include "zel/proto/text.hpp"

namespace zel::proto {

enum class Locale { PtBr, En, Es };
std::string_view wire_name(Locale locale);

struct InvalidParam {
    std::string name;
    std::string code;
};

struct ProblemRaw {
    std::string type;
    std::string title;
    std::uint16_t status = 0;
    std::optional<std::string> detail;
    std::optional<std::string> instance;
    ProblemCode code;
    ProblemTraceId trace_id;
    std::optional<Locale> locale;
    std::optional<std::vector<InvalidParam>> invalid_params;
};

// A ProblemRaw that passed the contract check.
class Problem {
  public:
    [[nodiscard]] static std::expected<Problem, ReadError> check(ProblemRaw raw);

    const ProblemRaw& operator*() const { return raw_; }
    const ProblemRaw* operator->() const { return &raw_; }

  private:
    explicit Problem(ProblemRaw raw) : raw_(std::move(raw)) {}
    ProblemRaw raw_;
};

[[nodiscard]] std::expected<Problem, ReadError> parse_problem(std::string_view body);

}  // namespace zel::proto
