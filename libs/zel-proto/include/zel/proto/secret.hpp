#pragma once
// Secrets read from or written to the wire: their memory is overwritten
// with zeros before it is released, and their diagnostic form is redacted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zel::proto {

inline constexpr std::string_view kRedacted = "[REDIGIDO]";

// Zeroes `bytes` in a way the compiler cannot drop.
void secure_zero(void* data, std::size_t size);
// Zeroes the characters of a text (its whole buffer) and empties it.
void secure_clear(std::string& text);

// Zeroes every block before it goes back to the heap. A container on it
// (a header, an answer's buffer and body, a text being built) leaves no
// copy behind when it grows, is moved from or is destroyed, whichever way
// its owner ends: an error, a time-out, a cancelled coroutine.
template <class T>
struct ZeroingAllocator {
    using value_type = T;

    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_zero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <class U>
    friend bool operator==(const ZeroingAllocator&, const ZeroingAllocator<U>&) noexcept {
        return true;
    }
};

// A text that holds a secret on its way through (a header value, an
// answer's body). Its characters live in the heap once it holds more than
// the few a string keeps inside itself; every secret this system sends or
// reads is longer.
using WipedString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// 32 secret bytes (a challenge nonce, an operator token).
class Secret32 {
  public:
    Secret32() = default;
    explicit Secret32(std::span<const std::uint8_t, 32> bytes);
    Secret32(const Secret32& other) = default;
    Secret32(Secret32&& other) noexcept;
    Secret32& operator=(const Secret32& other) = default;
    Secret32& operator=(Secret32&& other) noexcept;
    ~Secret32();

    std::span<const std::uint8_t, 32> bytes() const { return bytes_; }
    std::span<std::uint8_t, 32> mutable_bytes() { return bytes_; }

    // Constant-time comparison.
    friend bool operator==(const Secret32& a, const Secret32& b);

  private:
    std::array<std::uint8_t, 32> bytes_{};
};

// A secret text (a bearer token, a TURN credential).
class SecretText {
  public:
    SecretText() = default;
    // Copies the text; the caller zeroes its own copy.
    explicit SecretText(std::string_view text);
    SecretText(const SecretText& other);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    std::string_view expose() const { return text_; }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

    // Constant-time over equal lengths.
    friend bool operator==(const SecretText& a, const SecretText& b);

  private:
    std::string text_;
};

// Both print as "[REDIGIDO]".
inline std::string debug_form(const Secret32&) {
    return std::string(kRedacted);
}
inline std::string debug_form(const SecretText&) {
    return std::string(kRedacted);
}

}  // namespace zel::proto
