/*
 * Plays a TURN server for a client under test without any socket. A test passes the client's
 * outgoing datagram to read(), may check it with authenticated(), then picks a builder whose
 * encoded bytes it hands back to the client. The builders for replies start from answer(), which
 * ties them to the request, while data() makes an unprompted indication. The struct does not track
 * allocations or permissions, so the test decides what each reply says.
 */
#pragma once
// The server side of scripted TURN exchanges: reads each request a client
// sends and builds the answer a TURN server would give, or a broken or
// hostile one would. For tests only (it checks with GoogleTest).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zel/rtc/stun.hpp"
#include "zel/rtc/turn_client.hpp"

namespace zel::rtc::testsupport {

struct ScriptedTurnServer {
    SocketAddr local;    // the client's address
    SocketAddr server;   // this server's
    SocketAddr relayed;  // what it allocates
    std::string user;
    // Must stay declared before key: members are initialised in declaration order, and the key is
    // derived from this realm. Changing the realm later does not change the key.
    std::string realm = "kesto";
    // A test may change this to make requests with the old nonce fail authenticated().
    std::string nonce = "nonce-1";
    std::vector<std::uint8_t> key;

    ScriptedTurnServer(SocketAddr local_address, SocketAddr server_address,
                       SocketAddr relayed_address, std::string_view username,
                       std::string_view password)
        : local(local_address),
          server(server_address),
          relayed(relayed_address),
          user(username),
          key(stun::long_term_key(username, realm, password)) {}

    stun::Message read(const turn::Transmit& t) const {
        EXPECT_EQ(t.source, local);
        EXPECT_EQ(t.destination, server);
        auto m = stun::decode(t.data);
        EXPECT_TRUE(m) << stun::to_text(m.error());
        // The expectations above do not stop the test, so an undecodable datagram yields an empty
        // message for it to go on with.
        return m ? *m : stun::Message{};
    }

    // Whether the request carries the credentials as the long-term mechanism asks.
    bool authenticated(const stun::Message& r) const {
        return r.text(stun::attr::Username) == user && r.text(stun::attr::Realm) == realm &&
               r.text(stun::attr::Nonce) == nonce && stun::check_integrity(r, key);
    }

    static stun::Message answer(const stun::Message& r, stun::Class cls) {
        stun::Message m;
        m.method = r.method;
        m.cls = cls;
        // The client matches a response to its request by this id, so it has to be copied.
        m.transaction_id = r.transaction_id;
        return m;
    }

    // Sent without integrity, since the client may not have the realm and nonce it needs for its
    // key yet. A code other than 401, such as 438, gets the stale nonce text.
    std::vector<std::uint8_t> challenge(const stun::Message& r, std::uint16_t code = 401) const {
        auto m = answer(r, stun::Class::Error);
        m.add_error_code({code, code == 401 ? "Unauthorized" : "Stale Nonce"});
        m.add(stun::attr::Realm, realm);
        m.add(stun::attr::Nonce, nonce);
        return stun::encode(m);
    }

    std::vector<std::uint8_t> error(const stun::Message& r, std::uint16_t code) const {
        auto m = answer(r, stun::Class::Error);
        m.add_error_code({code, "refused"});
        // Signed with the long-term key, unlike challenge(), so a client that checks integrity can
        // accept the refusal.
        return stun::encode(m, {.integrity_key = key});
    }

    std::vector<std::uint8_t> allocated(const stun::Message& r,
                                        std::uint32_t lifetime = 600) const {
        auto m = answer(r, stun::Class::Success);
        m.add_xor_address(stun::attr::XorRelayedAddress, relayed);
        // The mapped address equals the client's own, as if no NAT lay between them.
        m.add_xor_address(stun::attr::XorMappedAddress, local);
        m.add_u32(stun::attr::Lifetime, lifetime);
        return stun::encode(m, {.integrity_key = key});
    }

    std::vector<std::uint8_t> ok(const stun::Message& r, std::uint32_t lifetime = 600) const {
        auto m = answer(r, stun::Class::Success);
        // Lifetime, in seconds, belongs in a Refresh response; other methods, such as
        // CreatePermission, get a bare success.
        if (r.method == stun::method::Refresh) {
            m.add_u32(stun::attr::Lifetime, lifetime);
        }
        return stun::encode(m, {.integrity_key = key});
    }

    static std::vector<std::uint8_t> data(SocketAddr peer, std::string_view payload) {
        stun::Message m;
        m.method = stun::method::Data;
        m.cls = stun::Class::Indication;
        // An indication answers no request, so a fixed id will do. It is also sent without
        // integrity.
        m.transaction_id = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        m.add_xor_address(stun::attr::XorPeerAddress, peer);
        m.add(stun::attr::Data, payload);
        return stun::encode(m);
    }
};

}  // namespace zel::rtc::testsupport
