#pragma once
// Random bytes straight from the operating system (getrandom(2)). A failure
// is an error of the caller's operation, never an abort.

#include <sys/types.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace zel::crypto {

enum class [[nodiscard]] RandomError {
    Unavailable,
};

// The one text of a failed random source, wherever one is shown.
std::string_view to_text(RandomError error) noexcept;

[[nodiscard]] std::expected<void, RandomError> fill_random(std::span<std::uint8_t> out) noexcept;

template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, RandomError> random_array() noexcept {
    std::array<std::uint8_t, N> out{};
    if (auto r = fill_random(out); !r)
        return std::unexpected(r.error());
    return out;
}

// Where a component takes its random bytes, so that a test can make a run
// reproducible; production passes system_random_source().
class RandomSource {
  public:
    virtual ~RandomSource() = default;
    [[nodiscard]] virtual std::expected<void, RandomError> fill(std::span<std::uint8_t> out) = 0;

    template <std::size_t N>
    [[nodiscard]] std::expected<std::array<std::uint8_t, N>, RandomError> array() {
        std::array<std::uint8_t, N> out{};
        if (auto r = fill(out); !r)
            return std::unexpected(r.error());
        return out;
    }
};

// The operating system's generator (fill_random), shared.
std::shared_ptr<RandomSource> system_random_source();

// The same loop over a getrandom-shaped call, so short reads, EINTR and
// failures can be exercised without the kernel.
using GetrandomCall = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);
[[nodiscard]] std::expected<void, RandomError> fill_random_with(GetrandomCall call,
                                                  std::span<std::uint8_t> out) noexcept;

}  // namespace zel::crypto
