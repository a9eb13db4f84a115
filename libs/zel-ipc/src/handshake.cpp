/*
 * Runs both sides of the mutual proof over a byte stream, using the frame functions for transport.
 * The server sends its version and nonce; the client answers with its version, its own nonce and a
 * proof; the server checks that and only then sends its proof for the client to check. Both sides
 * compute the same HMAC over the same inputs, so secret, nonces, session and process id must all
 * agree. The first failure ends the exchange with an error, and no refusal is sent to the peer.
 */
#include "zel/ipc/handshake.hpp"

#include "zel/crypto/hmac.hpp"
#include "zel/ipc/frame.hpp"

namespace zel::ipc {

namespace {

// Label 22, zero 1, role 6, zero 1, two nonces 64, session and pid 8: 102 in total. The copies in
// ipc_proof are not bounds-checked, so a longer label or role name needs a new size here.
constexpr std::size_t kProofInputSize = 102;
// Version byte and a 32-byte nonce.
constexpr std::size_t kHelloSize = 33;
// Version byte, 32-byte nonce at offset 1, 32-byte proof at offset 33.
constexpr std::size_t kClientProofSize = 65;

// Low byte first on any host: 0x01020304 is stored as 04 03 02 01. The caller provides room for
// four bytes.
void put_u32le(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A failed random generator is reported as an Io error carrying its text, and the handshake stops
// rather than go on with a predictable nonce.
std::expected<Nonce, IpcError> draw_nonce() {
    auto nonce = crypto::random_array<32>();
    if (!nonce) {
        return std::unexpected(IpcError::from_io(platform::IoError::fixed(
            platform::IoError::Kind::Other, crypto::to_text(nonce.error()))));
    }
    return *nonce;
}

bool has_type_and_size(const RawFrame& frame, std::uint8_t type, std::size_t size) {
    return frame.type == type && frame.payload.size() == size;
}

}  // namespace

Proof ipc_proof(const Secret& secret, ProofRole role, const Nonce& nonce_s, const Nonce& nonce_c,
                std::uint32_t session_id, std::uint32_t pid) {
    std::array<std::uint8_t, kProofInputSize> input{};
    std::size_t at = 0;
    auto put = [&](std::span<const std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), input.begin() + static_cast<std::ptrdiff_t>(at));
        at += bytes.size();
    };
    put(crypto::as_bytes(kIpcDomainLabel));
    input[at++] = 0;
    // The role makes the two proofs differ although all other inputs are equal, so a client's
    // proof sent back to it does not pass as the server's. Both names have six letters, which
    // keeps the input at its fixed size.
    put(crypto::as_bytes(role == ProofRole::Client ? "client" : "server"));
    input[at++] = 0;
    put(nonce_s);
    put(nonce_c);
    put_u32le(input.data() + at, session_id);
    put_u32le(input.data() + at + 4, pid);
    at += 8;
    const auto mac = crypto::hmac_sha256(secret.bytes(), std::span(input.data(), at));
    Proof out{};
    std::copy(mac.begin(), mac.end(), out.begin());
    return out;
}

bool proof_ct_eq(const Proof& expected, std::span<const std::uint8_t> received) {
    if (received.size() != expected.size())
        return false;
    // Every pair, with no early exit; the barrier keeps the compiler from
    // turning the loop into a compare that stops at the first difference.
    unsigned diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        unsigned d = static_cast<unsigned>(expected[i] ^ received[i]);
        __asm__ __volatile__("" : "+r"(d));
        diff |= d;
    }
    return diff == 0;
}

std::expected<void, IpcError> ipc_handshake_server(platform::ByteStream& stream,
                                                   const Secret& secret, std::uint32_t session_id,
                                                   std::uint32_t helper_pid) {
    auto nonce_s = draw_nonce();
    if (!nonce_s)
        return std::unexpected(nonce_s.error());
    std::array<std::uint8_t, kHelloSize> hello{};
    hello[0] = kIpcVersion;
    std::copy(nonce_s->begin(), nonce_s->end(), hello.begin() + 1);
    if (auto w = ipc_write_frame(stream, kTypeServerHello, hello); !w)
        return w;

    auto frame = ipc_read_frame(stream);
    if (!frame)
        return std::unexpected(frame.error());
    // Type and exact size are checked first; the fixed offsets used below rely on it.
    if (!has_type_and_size(*frame, kTypeClientProof, kClientProofSize))
        return std::unexpected(IpcError::handshake(ipc_text::kUnexpectedMessage));
    const auto& p = frame->payload;
    // Tested before the proof, so a peer of another version gets the version error and not a proof
    // error.
    if (p[0] != kIpcVersion)
        return std::unexpected(IpcError::handshake(ipc_text::kVersionMismatch));
    Nonce nonce_c{};
    std::copy(p.begin() + 1, p.begin() + 33, nonce_c.begin());
    // helper_pid must be the number the client passes as own_pid; with a different one the proof
    // fails even if the secret is right.
    const auto expected =
        ipc_proof(secret, ProofRole::Client, *nonce_s, nonce_c, session_id, helper_pid);
    if (!proof_ct_eq(expected, std::span(p).subspan(33)))
        return std::unexpected(IpcError::handshake(ipc_text::kBadClientProof));

    // Reached only once the client has proved itself, so a peer without the secret sees nothing
    // beyond the hello.
    const auto proof_s =
        ipc_proof(secret, ProofRole::Server, *nonce_s, nonce_c, session_id, helper_pid);
    return ipc_write_frame(stream, kTypeServerProof, proof_s);
}

std::expected<void, IpcError> ipc_handshake_client(platform::ByteStream& stream,
                                                   const Secret& secret, std::uint32_t session_id,
                                                   std::uint32_t own_pid) {
    auto hello = ipc_read_frame(stream);
    if (!hello)
        return std::unexpected(hello.error());
    if (!has_type_and_size(*hello, kTypeServerHello, kHelloSize))
        return std::unexpected(IpcError::handshake(ipc_text::kUnexpectedMessage));
    if (hello->payload[0] != kIpcVersion)
        return std::unexpected(IpcError::handshake(ipc_text::kVersionMismatch));
    Nonce nonce_s{};
    // The size check above leaves exactly 32 bytes after the version, which fills the nonce.
    std::copy(hello->payload.begin() + 1, hello->payload.end(), nonce_s.begin());

    // The client's own fresh nonce ties the server's answer to this run: a server proof recorded
    // from an earlier handshake does not match.
    auto nonce_c = draw_nonce();
    if (!nonce_c)
        return std::unexpected(nonce_c.error());
    const auto proof_c =
        ipc_proof(secret, ProofRole::Client, nonce_s, *nonce_c, session_id, own_pid);
    std::array<std::uint8_t, kClientProofSize> out{};
    out[0] = kIpcVersion;
    std::copy(nonce_c->begin(), nonce_c->end(), out.begin() + 1);
    std::copy(proof_c.begin(), proof_c.end(), out.begin() + 33);
    if (auto w = ipc_write_frame(stream, kTypeClientProof, out); !w)
        return w;

    auto reply = ipc_read_frame(stream);
    if (!reply)
        return std::unexpected(reply.error());
    // This frame is the bare 32-byte proof, with no version byte in front.
    if (!has_type_and_size(*reply, kTypeServerProof, 32))
        return std::unexpected(IpcError::handshake(ipc_text::kUnexpectedMessage));
    const auto expected =
        ipc_proof(secret, ProofRole::Server, nonce_s, *nonce_c, session_id, own_pid);
    // Until this passes the client has no evidence that the other end holds the secret, so success
    // is returned only after it.
    if (!proof_ct_eq(expected, reply->payload))
        return std::unexpected(IpcError::handshake(ipc_text::kBadServerProof));
    return {};
}

}  // namespace zel::ipc
