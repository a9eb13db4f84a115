#pragma once
// The one-time access code that the local user reads out to the technician,
// and the persistent attempt counter that allows three exchanges per code.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zel/crypto/secure_bytes.hpp"
#include "zel/pake/error.hpp"

namespace zel::pake {

inline constexpr std::size_t kCodeDigits = 10;

// Removes spaces, "-", "." and no-break spaces wherever they stand.
std::string normalize_code_text(std::string_view typed);

// The ten ASCII digits of a typed code, or CodeFormat.
[[nodiscard]] std::expected<std::string, PakeError> parse_access_code(std::string_view typed);

// "123 456 7890" from the ten digits.
std::string format_code_groups(std::string_view digits);

using CounterKey = std::array<std::uint8_t, 16>;

// Counter values with a meaning of their own.
inline constexpr std::uint8_t kCounterUsedUp = 3;
inline constexpr std::uint8_t kCounterConsumed = 255;

struct [[nodiscard]] CodeCounterError {
    std::string detail;
};

// "contador do código indisponível: {detail}"
std::string to_text(const CodeCounterError& error);

// The persistent attempt counter: one byte per counter key. Shared between
// threads; implementations serialise calls themselves.
class CodeCounterStore {
  public:
    virtual ~CodeCounterStore() = default;
    [[nodiscard]] virtual std::expected<std::optional<std::uint8_t>, CodeCounterError> read(
        const CounterKey& key) = 0;
    [[nodiscard]] virtual std::expected<void, CodeCounterError> write(const CounterKey& key,
                                                        std::uint8_t value) = 0;
};

// A counter store held in memory.
class MemoryCodeCounter final : public CodeCounterStore {
  public:
    [[nodiscard]] std::expected<std::optional<std::uint8_t>, CodeCounterError> read(
        const CounterKey& key) override;
    [[nodiscard]] std::expected<void, CodeCounterError> write(const CounterKey& key, std::uint8_t value) override;

  private:
    std::mutex mutex_;
    std::map<CounterKey, std::uint8_t> counters_;
};

class AgentRun;

// The agent's record of one offered code. Not locked: its owner keeps it
// behind a lock and calls it from one task at a time.
class AgentCode {
  public:
    // Never fails: a malformed code or an unusable counter gives a code that
    // is invalid from the start.
    AgentCode(std::string_view typed, const CounterKey& counter_key,
              std::shared_ptr<CodeCounterStore> store);

    AgentCode(const AgentCode&) = delete;
    AgentCode& operator=(const AgentCode&) = delete;

    bool is_usable() const;
    [[nodiscard]] std::expected<void, PakeError> begin_attempt();
    void end_attempt(bool success);
    // True when the sid was not seen before for this code (now recorded).
    [[nodiscard]] bool remember_sid(const std::array<std::uint8_t, 16>& sid);
    void revoke();
    std::uint8_t remaining_attempts() const;

    bool active() const { return active_; }
    bool invalid() const { return invalid_; }

  private:
    friend class AgentRun;

    std::span<const std::uint8_t> prs() const;
    void invalidate();

    crypto::SecureArray<kCodeDigits> digits_;
    bool has_digits_ = false;
    std::shared_ptr<CodeCounterStore> store_;
    std::set<std::array<std::uint8_t, 16>> seen_sids_;
    CounterKey counter_key_;
    bool active_ = false;
    bool invalid_ = false;
};

// "AgentCode { active: false, invalid: true }": the digits and the counter
// key are never shown.
std::string debug_text(const AgentCode& code);
std::ostream& operator<<(std::ostream& out, const AgentCode& value);

}  // namespace zel::pake
