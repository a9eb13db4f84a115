#pragma once
// Contract text types: texts whose shape both sides of the wire agree on.
// A value exists only once its text passed the type's rule; the text is
// kept exactly as it came.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zel::proto {

// Text rules, pure functions over borrowed UTF-8 text.

// min <= number of code points <= max; stops counting after max + 1.
bool char_count_in_range(std::string_view text, std::uint64_t min, std::uint64_t max);
// 8 to 64 bytes of A-Z, a-z, 0-9, "-", "_".
bool is_trace_id_text(std::string_view text);
// 1 to 32 bytes; a-z first, then a-z, 0-9 or "_".
bool is_permission_name(std::string_view text);
// Non-empty segments joined by single dots, each a-z then a-z, 0-9 or "_".
bool is_dotted_code(std::string_view text);
// 1 to 64 bytes of A-Z, a-z, 0-9, ".", "+", "-".
bool is_version_text(std::string_view text);
// The RFC 3339 date-time form, at most 64 bytes.
bool is_rfc3339_date_time(std::string_view text);

// The refusal of a contract text type: "<Name> fora do formato do contrato".
struct [[nodiscard]] TextFormatError {
    std::string_view type_name;
    friend bool operator==(const TextFormatError&, const TextFormatError&) = default;
};
std::string to_text(const TextFormatError& error);

template <typename Rule>
class ContractText {
  public:
    static constexpr std::string_view kName = Rule::kName;

    // Keeps the owned text when it passes the rule; releases it otherwise.
    [[nodiscard]] static std::expected<ContractText, TextFormatError> make(std::string text) {
        if (!Rule::check(text))
            return std::unexpected(TextFormatError{Rule::kName});
        return ContractText(std::move(text));
    }
    [[nodiscard]] static std::expected<ContractText, TextFormatError> from(std::string_view text) {
        if (!Rule::check(text))
            return std::unexpected(TextFormatError{Rule::kName});
        return ContractText(std::string(text));
    }

    const std::string& text() const { return text_; }
    std::string_view view() const { return text_; }

    friend bool operator==(const ContractText&, const ContractText&) = default;

  private:
    explicit ContractText(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The diagnostic form, Name("text").
std::string debug_contract_text(std::string_view type_name, std::string_view text);
template <typename Rule>
std::string debug_form(const ContractText<Rule>& value) {
    return debug_contract_text(Rule::kName, value.view());
}

namespace rules {
struct ErrorCode {
    static constexpr std::string_view kName = "ErrorCode";
    static bool check(std::string_view t) { return t.size() <= 100 && is_dotted_code(t); }
};
struct TraceId {
    static constexpr std::string_view kName = "TraceId";
    static bool check(std::string_view t) { return is_trace_id_text(t); }
};
struct SdpMid {
    static constexpr std::string_view kName = "SdpMid";
    static bool check(std::string_view t) { return char_count_in_range(t, 0, 64); }
};
struct PublicId {
    static constexpr std::string_view kName = "PublicId";
    static bool check(std::string_view t);
};
struct Permission {
    static constexpr std::string_view kName = "Permission";
    static bool check(std::string_view t) { return is_permission_name(t); }
};
struct Sdp {
    static constexpr std::string_view kName = "Sdp";
    static bool check(std::string_view t) { return char_count_in_range(t, 1, 65536); }
};
struct Candidate {
    static constexpr std::string_view kName = "Candidate";
    static bool check(std::string_view t) { return char_count_in_range(t, 0, 1024); }
};
struct DateTime {
    static constexpr std::string_view kName = "DateTime";
    static bool check(std::string_view t) { return is_rfc3339_date_time(t); }
};
struct TenantDisplay {
    static constexpr std::string_view kName = "TenantDisplay";
    static bool check(std::string_view t) { return char_count_in_range(t, 1, 200); }
};
struct ProblemCode {
    static constexpr std::string_view kName = "ProblemCode";
    static bool check(std::string_view t) { return t.size() <= 100 && is_dotted_code(t); }
};
struct ProblemTraceId {
    static constexpr std::string_view kName = "ProblemTraceId";
    static bool check(std::string_view t) { return is_trace_id_text(t); }
};
struct AgentVersion {
    static constexpr std::string_view kName = "AgentVersion";
    static bool check(std::string_view t) { return is_version_text(t); }
};
}  // namespace rules

using ErrorCode = ContractText<rules::ErrorCode>;
using TraceId = ContractText<rules::TraceId>;
using SdpMid = ContractText<rules::SdpMid>;
using PublicId = ContractText<rules::PublicId>;
using Permission = ContractText<rules::Permission>;
using Sdp = ContractText<rules::Sdp>;
using Candidate = ContractText<rules::Candidate>;
using DateTime = ContractText<rules::DateTime>;
using TenantDisplay = ContractText<rules::TenantDisplay>;
using ProblemCode = ContractText<rules::ProblemCode>;
using ProblemTraceId = ContractText<rules::ProblemTraceId>;
using AgentVersion = ContractText<rules::AgentVersion>;

}  // namespace zel::proto
