#include "zel/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace zel::crypto {

std::string_view to_text(RandomError error) noexcept {
    switch (error) {
        case RandomError::Unavailable:
            return "falha do gerador aleatório do sistema";
    }
    return "falha do gerador aleatório do sistema";
}

std::expected<void, RandomError> fill_random_with(GetrandomCall call,
                                                  std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = call(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(RandomError::Unavailable);
        }
        // A call that makes no progress would loop for ever.
        if (n == 0 || static_cast<std::size_t>(n) > out.size() - done) {
            return std::unexpected(RandomError::Unavailable);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, RandomError> fill_random(std::span<std::uint8_t> out) noexcept {
    return fill_random_with(&::getrandom, out);
}

namespace {
class SystemRandomSource final : public RandomSource {
  public:
    std::expected<void, RandomError> fill(std::span<std::uint8_t> out) override {
        return fill_random(out);
    }
};
}  // namespace

std::shared_ptr<RandomSource> system_random_source() {
    static const auto source = std::make_shared<SystemRandomSource>();
    return source;
}

}  // namespace zel::crypto
