// Frames and messages from a peer: nothing read may crash, loop or allocate
// past one frame's limit; what decodes encodes to a frame that decodes to the
// same message.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "zel/crypto/bytes.hpp"
#include "zel/ipc/bootstrap.hpp"
#include "zel/ipc/frame.hpp"
#include "zel/ipc/handshake.hpp"
#include "zel/ipc/message.hpp"

namespace {

using zel::platform::IoError;

// The input as the other end of the pipe; what is written is dropped.
class InputStream final : public zel::platform::ByteStream {
  public:
    explicit InputStream(std::span<const std::uint8_t> in) : in_(in) {}
    std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override {
        const auto n = std::min({buf.size(), in_.size(), zel::platform::kPipeIoChunk});
        if (n > 0)
            std::memcpy(buf.data(), in_.data(), n);
        in_ = in_.subspan(n);
        return n;
    }
    std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes) override {
        return bytes.size();
    }

  private:
    std::span<const std::uint8_t> in_;
};

bool round_trips(const zel::ipc::IpcMessage& message) {
    using namespace zel::ipc;
    if (const auto* input = std::get_if<msg::Input>(&message)) {
        if (const auto* move = std::get_if<zel::proto::input::Move>(&input->input)) {
            if (!std::isfinite(move->x) || !std::isfinite(move->y))
                return true;  // written as null, which no reader takes for a number
        }
    }
    auto frame = ipc_encode_msg(message);
    auto again = ipc_decode_msg(frame.type, std::move(frame.payload));
    return again && *again == message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zel::ipc;
    const std::span<const std::uint8_t> input(data, size);

    InputStream stream(input);
    for (;;) {
        auto frame = ipc_read_frame(stream);
        if (!frame)
            break;
        if (frame->payload.size() > kMaxFramePayload)
            std::abort();
        auto message = ipc_decode_msg(frame->type, std::move(frame->payload));
        if (!message)
            continue;  // the frame boundary holds: the next frame reads
        (void)debug_form(*message);
        if (!round_trips(*message))
            std::abort();
    }

    std::array<std::uint8_t, kSecretSize> key{};
    const Secret secret(key);
    InputStream as_service(input);
    (void)ipc_handshake_client(as_service, secret, 1, 2);
    InputStream as_helper(input);
    (void)ipc_handshake_server(as_helper, secret, 1, 2);

    if (auto b = bootstrap_deserialize(input)) {
        auto again = bootstrap_deserialize(zel::crypto::as_bytes(bootstrap_json(*b)));
        if (!again || !(*again == *b))
            std::abort();
    }
    return 0;
}
