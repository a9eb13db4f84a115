// Datagrams into a negotiated endpoint. The input is split into datagrams at
// 0xFF 0xFE markers and each is fed from a changing source with time moving
// on. A datagram that reads as STUN is, depending on its first attribute
// byte, re-signed with the right credentials (and, for a response, given the
// transaction id of the endpoint's last check), so the ICE logic behind the
// integrity check is reached too. Nothing may crash and the endpoint's state
// must stay bounded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "zel/rtc/endpoint.hpp"
#include "zel/rtc/stun.hpp"

namespace {

constexpr std::string_view kRemotePwd = "abcdefghijklmnopqrstuvwx";

constexpr std::string_view kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
    "EE:FF\r\na=setup:actpass\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=candidate:1 1 udp 2130706431 10.0.0.2 2000 typ host\r\n"
    "a=sctp-port:5000\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zel::rtc;
    using namespace std::chrono_literals;
    EndpointConfig config;
    config.random = [](std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(i * 13 + 5);
        }
        return true;
    };
    Instant now = Instant{} + 100s;
    auto ep = make_endpoint(config, now);
    if (!ep) {
        return 0;
    }
    auto host = *SocketAddr::parse("10.0.0.1:1000");
    (void)(*ep)->add_local_candidate({CandidateType::Host, host, host, "udp"});
    auto answer = (*ep)->accept_offer(*parse_offer(kOffer));
    if (!answer) {
        std::abort();
    }
    auto described = parse_sdp(*answer);
    auto local_pwd = described->pwd_for(described->media[0]).value_or("");
    auto local_ufrag = (*ep)->local_ufrag();

    std::optional<stun::TransactionId> last_check;
    std::span<const std::uint8_t> rest(data, size);
    std::uint16_t port = 2000;
    while (!rest.empty()) {
        std::size_t cut = 0;
        while (cut + 1 < rest.size() && !(rest[cut] == 0xFF && rest[cut + 1] == 0xFE)) {
            ++cut;
        }
        if (cut + 1 >= rest.size()) {
            cut = rest.size();
        }
        std::vector<std::uint8_t> datagram(rest.begin(), rest.begin() + static_cast<long>(cut));
        rest = rest.subspan(std::min(rest.size(), cut + 2));

        if (auto m = stun::decode(datagram); m && datagram.size() > 20 && (datagram[20] & 1)) {
            m->attributes.erase(std::remove_if(m->attributes.begin(), m->attributes.end(),
                                               [](const stun::Attribute& a) {
                                                   return a.type == stun::attr::Username;
                                               }),
                                m->attributes.end());
            if (m->cls == stun::Class::Request) {
                m->add(stun::attr::Username, local_ufrag + ":abcd");
                datagram = stun::encode(
                    *m, {.integrity_key = stun::short_term_key(local_pwd), .fingerprint = true});
            } else {
                if (last_check && (datagram[20] & 2)) {
                    m->transaction_id = *last_check;
                }
                datagram = stun::encode(
                    *m, {.integrity_key = stun::short_term_key(kRemotePwd), .fingerprint = true});
            }
        }
        SocketAddr from{IpAddr::v4(10, 0, 0, 2), port};
        port = static_cast<std::uint16_t>(port + (datagram.empty() ? 0 : datagram[0] & 3));
        (void)(*ep)->handle_receive({from, host, datagram}, now);
        now += 20ms;
        (void)(*ep)->handle_timeout(now);
        for (int i = 0; i < 1000; ++i) {
            auto o = (*ep)->poll_output();
            if (!o || std::holds_alternative<Timeout>(*o)) {
                break;
            }
            if (auto* t = std::get_if<Transmit>(&*o)) {
                if (auto sent = stun::decode(t->data); sent && sent->cls == stun::Class::Request) {
                    last_check = sent->transaction_id;
                }
            }
        }
    }
    // Signalled candidates, learnt ones no check of ours proved, and proven
    // ones (each with a valid pair); pairs of each kind apart; what waits
    // for a check within its pair's bound.
    auto s = (*ep)->stats();
    if (s.remote_candidates > 100 + 16 + 256 || s.candidate_pairs > 2 * 256 ||
        s.unverified_held > 8 * s.candidate_pairs) {
        std::abort();
    }
    return 0;
}
