// Both roles of the handshake against the real other role and against a
// scripted peer that sends exactly the frames a refusal needs.

#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "socket_pair.hpp"
#include "zel/crypto/hmac.hpp"
#include "zel/ipc/frame.hpp"
#include "zel/ipc/handshake.hpp"

namespace zel::ipc {
namespace {

// Both roles get this session and kPid as inputs to their proofs, so a refusal case only has to
// shift one of the two by one.
constexpr std::uint32_t kSession = 3;
constexpr std::uint32_t kPid = 4242;

// Each fill value gives a distinct key, so a case for another secret needs only another fill, such
// as 0x43 against 0x42.
Secret secret_of(std::uint8_t fill) {
    std::array<std::uint8_t, kSecretSize> b{};
    b.fill(fill);
    return Secret(b);
}

// The spans only view their bytes, so the arrays behind them must outlive the call; the result is
// an owning copy.
std::vector<std::uint8_t> cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs one role on a thread while `peer` plays the other side on `pair.b`.
std::expected<void, IpcError> run(
    std::function<std::expected<void, IpcError>(platform::ByteStream&)> role,
    std::function<void(platform::PipeStream&)> peer) {
    // The pair and the result are declared outside the inner block because the thread uses them
    // until it is joined at the end of that block.
    test::HandlePair pair;
    std::expected<void, IpcError> result;
    {
        // The handle is copied into the thread, while the role and the result are taken by
        // reference, which holds because the join comes before this function returns.
        std::jthread side([&, a = pair.a] {
            platform::PipeStream s(a);
            result = role(s);
            platform::pipe_shutdown(a);  // a failed side drops the pipe
        });
        platform::PipeStream other(pair.b);
        peer(other);
        // Hanging up before the block ends releases a role that is still waiting for a frame;
        // otherwise the join could wait forever. A failed ASSERT in the peer returns only from
        // that callback, so this line is still reached.
        platform::pipe_shutdown(pair.b);
    }
    // The thread has been joined by now, so reading its result needs no lock.
    return result;
}

TEST(Handshake, ProofIsHmacOverTheFixedInput) {
    const auto secret = secret_of(0x11);
    Nonce ns{}, nc{};
    ns.fill(0xA5);
    nc.fill(0x5A);
    // The 102-byte input written out by hand.
    std::vector<std::uint8_t> input(kIpcDomainLabel.begin(), kIpcDomainLabel.end());
    // The zero bytes end the label and the role name. Apart from the label the input has 1 + 6 + 1
    // + 32 + 32 + 8 = 80 bytes, which leaves 22 for the label in a total of 102.
    input.push_back(0);
    for (char c : std::string_view("client"))
        input.push_back(static_cast<std::uint8_t>(c));
    input.push_back(0);
    input.insert(input.end(), ns.begin(), ns.end());
    input.insert(input.end(), nc.begin(), nc.end());
    // Session and process id are four bytes each, lowest byte first: 3 gives 3, 0, 0, 0, and 4242
    // is 0x1092, which gives 0x92, 0x10, 0, 0.
    input.insert(input.end(), {3, 0, 0, 0, 0x92, 0x10, 0, 0});
    ASSERT_EQ(input.size(), 102u);
    const auto mac = crypto::hmac_sha256(secret.bytes(), input);
    const auto proof = ipc_proof(secret, ProofRole::Client, ns, nc, 3, 4242);
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), proof.begin()));
    // Changing one argument at a time shows that role, session and process id each affect the
    // proof.
    EXPECT_NE(proof, ipc_proof(secret, ProofRole::Server, ns, nc, 3, 4242));
    EXPECT_NE(proof, ipc_proof(secret, ProofRole::Client, ns, nc, 4, 4242));
    EXPECT_NE(proof, ipc_proof(secret, ProofRole::Client, ns, nc, 3, 4243));
}

TEST(Handshake, ConstantTimeCompareTakesOnly32Bytes) {
    Proof p{};
    p.fill(7);
    EXPECT_TRUE(proof_ct_eq(p, p));
    auto q = p;
    // Flipping the lowest bit of the last byte turns 7 into 6, so a comparison that stopped early
    // would miss it.
    q[31] ^= 1;
    EXPECT_FALSE(proof_ct_eq(p, q));
    // The 31 bytes match the start of the proof, and the longer input below matches all 32 before
    // its extra byte, so in both cases only the length can cause the refusal.
    EXPECT_FALSE(proof_ct_eq(p, std::span(p).first(31)));
    std::vector<std::uint8_t> longer(p.begin(), p.end());
    longer.push_back(0);
    EXPECT_FALSE(proof_ct_eq(p, longer));
}

TEST(Handshake, BothRolesAgreeAndEachRunDrawsFreshNonces) {
    const auto secret = secret_of(0x42);
    std::vector<std::vector<std::uint8_t>> client_frames;
    for (int i = 0; i < 2; ++i) {
        test::HandlePair pair;
        std::expected<void, IpcError> server;
        {
            std::jthread side([&, a = pair.a] {
                platform::PipeStream s(a);
                server = ipc_handshake_server(s, secret, kSession, kPid);
            });
            platform::PipeStream c(pair.b);
            ASSERT_TRUE(ipc_handshake_client(c, secret, kSession, kPid));
        }
        // The server's result is written on its thread, so it is checked only after the block has
        // joined it.
        ASSERT_TRUE(server);
    }
    // The client's frame seen by a scripted server, twice: different nonces.
    for (int i = 0; i < 2; ++i) {
        // The result is ignored on purpose: this server never sends its proof, so the client
        // cannot finish, and only the frame it sent matters.
        run([&](auto& s) { return ipc_handshake_client(s, secret, kSession, kPid); },
            [&](platform::PipeStream& p) {
                // A version byte of 1 and an all-zero server nonce, identical in both runs. With
                // secret, session and process id also unchanged, a difference between the two
                // client frames has to come from the client's own nonce.
                std::vector<std::uint8_t> hello(33, 0);
                hello[0] = 1;
                ASSERT_TRUE(ipc_write_frame(p, kTypeServerHello, hello));
                auto f = ipc_read_frame(p);
                ASSERT_TRUE(f);
                ASSERT_EQ(f->type, kTypeClientProof);
                client_frames.push_back(f->payload);
            });
    }
    // An ASSERT that fails inside the scripted server leaves only that callback, so the count is
    // checked before the frames are indexed.
    ASSERT_EQ(client_frames.size(), 2u);
    EXPECT_NE(client_frames[0], client_frames[1]);
}

TEST(Handshake, ClientRefusals) {
    const auto secret = secret_of(0x42);
    // Builds a hello whose bytes after the version are all 0x33. The default 33 bytes are one
    // version byte and a 32-byte nonce; a size of 34 is wrong by one.
    auto hello_v = [](std::uint8_t version, std::size_t size = 33) {
        std::vector<std::uint8_t> h(size, 0x33);
        h[0] = version;
        return h;
    };
    struct Case {
        std::string_view name;
        std::uint8_t hello_type;
        std::vector<std::uint8_t> hello;
        // After reading the client's proof: the reply the server sends.
        std::function<RawFrame(const Nonce& ns, const Nonce& nc)> reply;
        std::string_view want;
    };
    // A proof the client would accept. The cases below damage a single property of it, its length
    // or its frame type, so the refusal can be traced to that property.
    const auto good_proof = [&](const Nonce& ns, const Nonce& nc) {
        auto p = ipc_proof(secret, ProofRole::Server, ns, nc, kSession, kPid);
        return RawFrame{kTypeServerProof, {p.begin(), p.end()}};
    };
    // An empty reply means that the script sends nothing after the hello. The 34-byte hello of
    // version 2 is wrong in two ways and must be reported as an unexpected message, which fixes
    // the order of the checks: length before version.
    const Case cases[] = {
        {"hello version 2", 1, hello_v(2), nullptr,
         "aperto de mão recusado: versão de IPC diferente"},
        {"hello of 34 bytes", 1, hello_v(1, 34), nullptr,
         "aperto de mão recusado: mensagem inesperada"},
        {"hello of 34 bytes, version 2", 1, hello_v(2, 34), nullptr,
         "aperto de mão recusado: mensagem inesperada"},
        {"hello of type 3", 3, hello_v(1), nullptr, "aperto de mão recusado: mensagem inesperada"},
        {"proof of another secret", 1, hello_v(1),
         [&](const Nonce& ns, const Nonce& nc) {
             auto p = ipc_proof(secret_of(0x43), ProofRole::Server, ns, nc, kSession, kPid);
             return RawFrame{kTypeServerProof, {p.begin(), p.end()}};
         },
         "aperto de mão recusado: prova do serviço inválida"},
        {"client's own proof sent back", 1, hello_v(1),
         [&](const Nonce& ns, const Nonce& nc) {
             // The role name is part of the proof's input, so the client's valid proof does not
             // pass as the server's when it is echoed back.
             auto p = ipc_proof(secret, ProofRole::Client, ns, nc, kSession, kPid);
             return RawFrame{kTypeServerProof, {p.begin(), p.end()}};
         },
         "aperto de mão recusado: prova do serviço inválida"},
        {"proof of 31 bytes", 1, hello_v(1),
         [&](const Nonce& ns, const Nonce& nc) {
             auto f = good_proof(ns, nc);
             // With 31 bytes the frame is refused for its shape, not as an invalid proof.
             f.payload.pop_back();
             return f;
         },
         "aperto de mão recusado: mensagem inesperada"},
        {"proof as type 2", 1, hello_v(1),
         [&](const Nonce& ns, const Nonce& nc) {
             auto f = good_proof(ns, nc);
             f.type = kTypeClientProof;
             return f;
         },
         "aperto de mão recusado: mensagem inesperada"},
        {"server gone before its proof", 1, hello_v(1), nullptr, "conexão encerrada"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result =
            run([&](auto& s) { return ipc_handshake_client(s, secret, kSession, kPid); },
                [&](platform::PipeStream& p) {
                    ASSERT_TRUE(ipc_write_frame(p, c.hello_type, c.hello));
                    auto f = ipc_read_frame(p);
                    if (!f)
                        return;  // refused at the hello: the client hung up
                    // One version byte, a 32-byte nonce and a 32-byte proof make 65, which gives
                    // the offsets 1 and 33 used below.
                    ASSERT_EQ(f->payload.size(), 65u);
                    EXPECT_EQ(f->payload[0], 1);
                    if (!c.reply)
                        return;
                    Nonce ns{}, nc{};
                    std::copy(c.hello.begin() + 1, c.hello.begin() + 33, ns.begin());
                    std::copy(f->payload.begin() + 1, f->payload.begin() + 33, nc.begin());
                    // The proof the client sent is the one it should send.
                    const auto pc = ipc_proof(secret, ProofRole::Client, ns, nc, kSession, kPid);
                    EXPECT_TRUE(std::equal(pc.begin(), pc.end(), f->payload.begin() + 33));
                    auto reply = c.reply(ns, nc);
                    ASSERT_TRUE(ipc_write_frame(p, reply.type, reply.payload));
                });
        ASSERT_FALSE(result);
        // The error text tells the reasons apart, so a case refused by the wrong check fails here.
        EXPECT_EQ(to_text(result.error()), c.want);
    }
}

TEST(Handshake, ServerRefusals) {
    const auto secret = secret_of(0x42);
    struct Case {
        std::string_view name;
        std::function<RawFrame(const Nonce& ns)> frame;  // nothing: hang up
        std::string_view want;
    };
    // The scripted helper picks its own nonce, so a fixed one is enough; the server's nonce is
    // read from its hello.
    Nonce nc{};
    nc.fill(0x77);
    // Returns a function because the proof depends on the server's nonce, which is known only once
    // the hello has arrived.
    auto proof_frame = [&](const Secret& key, ProofRole role, std::uint32_t session,
                           std::uint32_t pid, std::uint8_t version = 1) {
        // The key and the numbers are captured by value since they are parameters, and the key may
        // be a temporary such as secret_of(1). The nonce stays a reference to the test's local,
        // which outlives the cases.
        return [&, role, session, pid, version, key](const Nonce& ns) {
            // The version is not an argument of the proof, so the "version 2" case carries a valid
            // proof and differs only in its first byte.
            const auto p = ipc_proof(key, role, ns, nc, session, pid);
            const std::uint8_t v[] = {version};
            return RawFrame{kTypeClientProof, cat({v, nc, p})};
        };
    };
    const Case cases[] = {
        {"another session id", proof_frame(secret, ProofRole::Client, kSession + 1, kPid),
         "aperto de mão recusado: prova do auxiliar inválida"},
        {"another process id", proof_frame(secret, ProofRole::Client, kSession, kPid + 1),
         "aperto de mão recusado: prova do auxiliar inválida"},
        {"the server's role", proof_frame(secret, ProofRole::Server, kSession, kPid),
         "aperto de mão recusado: prova do auxiliar inválida"},
        {"another secret", proof_frame(secret_of(1), ProofRole::Client, kSession, kPid),
         "aperto de mão recusado: prova do auxiliar inválida"},
        {"version 2", proof_frame(secret, ProofRole::Client, kSession, kPid, 2),
         "aperto de mão recusado: versão de IPC diferente"},
        {"64 bytes",
         [&](const Nonce& ns) {
             auto f = proof_frame(secret, ProofRole::Client, kSession, kPid)(ns);
             f.payload.pop_back();
             return f;
         },
         "aperto de mão recusado: mensagem inesperada"},
        {"66 bytes of version 2",
         [&](const Nonce& ns) {
             // Both length and version are wrong here, and the expected text is the one for the
             // length, as on the client side.
             auto f = proof_frame(secret, ProofRole::Client, kSession, kPid, 2)(ns);
             f.payload.push_back(0);
             return f;
         },
         "aperto de mão recusado: mensagem inesperada"},
        {"type 1",
         [&](const Nonce&) {
             // The payload has the right length of 65 and starts with version 1, so only the frame
             // type can be what is refused.
             return RawFrame{kTypeServerHello, std::vector<std::uint8_t>(65, 1)};
         },
         "aperto de mão recusado: mensagem inesperada"},
        {"a message instead",
         [&](const Nonce&) {
             return RawFrame{64, {}};
         },
         "aperto de mão recusado: mensagem inesperada"},
        {"helper gone", nullptr, "conexão encerrada"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as true so that a script which stops at an ASSERT before its last read cannot
        // pass the final check by accident.
        bool got_proof = true;
        auto result =
            run([&](auto& s) { return ipc_handshake_server(s, secret, kSession, kPid); },
                [&](platform::PipeStream& p) {
                    // The server speaks first, so its hello has to be read before the case can
                    // build a frame over its nonce.
                    auto hello = ipc_read_frame(p);
                    ASSERT_TRUE(hello);
                    ASSERT_EQ(hello->type, kTypeServerHello);
                    ASSERT_EQ(hello->payload.size(), 33u);
                    EXPECT_EQ(hello->payload[0], 1);
                    if (!c.frame)
                        return;
                    Nonce ns{};
                    std::copy(hello->payload.begin() + 1, hello->payload.end(), ns.begin());
                    auto f = c.frame(ns);
                    ASSERT_TRUE(ipc_write_frame(p, f.type, f.payload));
                    // A refusing server sends no proof of its own.
                    got_proof = static_cast<bool>(ipc_read_frame(p));
                });
        ASSERT_FALSE(result);
        EXPECT_EQ(to_text(result.error()), c.want);
        // Reads as an implication: if a frame was sent, no further frame came back. The case that
        // hangs up never sets the flag and is exempt.
        EXPECT_TRUE(!c.frame || !got_proof);
    }
}

TEST(Secret, HexFormsAndTheDiagnosticForm) {
    std::array<std::uint8_t, kSecretSize> b{};
    // Gives a spread of byte values starting with A0, A9, B2; the cast wraps past 255, as at index
    // 11, where 259 becomes 3.
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i * 9 + 0xA0);
    const Secret secret(b);
    const auto hex = secret_to_hex(secret);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 6), "a0a9b2");
    EXPECT_EQ(secret_from_hex(hex), secret);
    std::string upper = hex;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Either letter case is accepted, and white space is dropped at both ends.
    EXPECT_EQ(secret_from_hex(" \t" + upper + "\r\n"), secret);
    EXPECT_EQ(secret_from_hex("\xE2\x80\x83" + hex + "\xC2\xA0"), secret);  // Unicode spaces

    // One digit too few, then one too many. The next three keep the length at 64 and break a
    // single character, so the digits themselves are tested: a letter past f, a sign that a number
    // parser might take, and a space that is not at an end.
    EXPECT_FALSE(secret_from_hex(hex.substr(1)));
    EXPECT_FALSE(secret_from_hex(hex + "0"));
    EXPECT_FALSE(secret_from_hex("g" + hex.substr(1)));
    EXPECT_FALSE(secret_from_hex("+" + hex.substr(1)));
    EXPECT_FALSE(secret_from_hex(hex.substr(0, 30) + " " + hex.substr(31)));
    EXPECT_FALSE(secret_from_hex(""));

    auto random = secret_random();
    ASSERT_TRUE(random);
    EXPECT_NE(*random, secret);
    // Formatting through fmt and through a stream must both give the fixed text, so key bytes do
    // not end up in a log by either route.
    EXPECT_EQ(fmt::format("{}", *random), "Secret(..)");
    std::ostringstream out;
    out << secret;
    EXPECT_EQ(out.str(), "Secret(..)");
}

}  // namespace
}  // namespace zel::ipc
