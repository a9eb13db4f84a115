// Writes the seed inputs of the SCTP fuzz target (fuzz/rtc-data/sctp_fuzz.cpp)
// from real packets: usrsctp, as the peer of our association on the test
// link, comes up, exchanges data, gives up partially reliable messages,
// resets a stream and aborts; every packet it sends towards ours is kept and
// framed as the fuzz target reads it.
//   zel-rtc-sctp-seed-writer <folder>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sctp_link.hpp"

namespace {

using namespace zel::rtc;
using namespace zel::rtc::test;
using namespace std::chrono_literals;

using Packet = std::vector<std::uint8_t>;

enum Mode : std::uint8_t { Fresh = 0, Connected = 1, Established = 2 };
constexpr std::uint8_t kWriteTag = 1;
constexpr std::uint8_t kMoveTsns = 64;

std::uint8_t first_chunk(const Packet& p) {
    return p.size() > 12 ? p[12] : 0xff;
}

bool has_chunk(const Packet& p, std::uint8_t type) {
    for (std::size_t at = 12; at + 4 <= p.size();) {
        if (p[at] == type) {
            return true;
        }
        const std::size_t len = static_cast<std::size_t>(p[at + 2]) << 8 | p[at + 3];
        if (len < 4) {
            break;
        }
        at += (len + 3) & ~std::size_t{3};
    }
    return false;
}

class Seed {
  public:
    explicit Seed(Mode mode) : bytes_{mode} {}
    Seed& add(const Packet& p, std::uint8_t flags, std::uint8_t advance_ms = 1) {
        bytes_.push_back(flags);
        bytes_.push_back(advance_ms);
        bytes_.push_back(static_cast<std::uint8_t>(p.size() >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(p.size()));
        bytes_.insert(bytes_.end(), p.begin(), p.end());
        return *this;
    }
    bool write(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes_.data()),
                  static_cast<std::streamsize>(bytes_.size()));
        return static_cast<bool>(out);
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    SctpLink link(SctpStack::Ours, SctpStack::Usrsctp, {}, {}, 3);
    if (!link.ready()) {
        std::fprintf(stderr, "set-up: %s\n", to_text(*link.setup_error).c_str());
        return 1;
    }
    std::vector<Packet> from_peer;
    link.tap = [&](bool from_a, std::span<const std::uint8_t> p) {
        if (!from_a) {
            from_peer.emplace_back(p.begin(), p.end());
        }
    };
    auto fail = [](const char* step) {
        std::fprintf(stderr, "%s: the peers did not get there\n", step);
        return 1;
    };
    if (!link.handshake(true, true)) {
        return fail("handshake");
    }
    const auto handshake_end = from_peer.size();

    // Data of a few sizes both ways, ordered and not, on a few streams.
    SctpSendOptions unordered;
    unordered.ordered = false;
    std::uint32_t id = 1;
    for (std::size_t size : {1u, 100u, 1172u, 1173u, 5000u}) {
        for (bool ordered : {false, true}) {
            const SctpSendOptions options = ordered ? SctpSendOptions{} : unordered;
            link.b.outbox.push_back(
                {static_cast<std::uint16_t>(id % 3), id, message_bytes(id, size), options});
            link.a.outbox.push_back(
                {static_cast<std::uint16_t>(id % 3), id, message_bytes(id, size), options});
            ++id;
        }
    }
    if (!link.run_until([&] { return link.a.received_in(1, id - 1) == id - 1; }, 30s)) {
        return fail("data");
    }

    // Messages the peer may not send again, sent into a short blackout: it
    // gives them up and says so with FORWARD-TSN.
    const auto partial_start = from_peer.size();
    SctpSendOptions once;
    once.max_retransmits = 0;
    link.b_to_a.blackout_from = link.now;
    link.b_to_a.blackout_until = link.now + 50ms;
    for (int i = 0; i < 4; ++i, ++id) {
        link.b.outbox.push_back({4, id, message_bytes(id, 300), once});
    }
    link.b.outbox.push_back({5, id, message_bytes(id, 300), {}});
    const auto reliable = id++;
    if (!link.run_until([&] { return link.a.received_in(reliable, 1) == 1; }, 60s)) {
        return fail("partial reliability");
    }

    const auto partial_end = from_peer.size();
    link.b.sctp->reset_stream(1);
    if (!link.run_until([&] { return link.a.has<sctp_event::IncomingReset>(); }, 30s)) {
        return fail("stream reset");
    }
    link.b.sctp->close();
    if (!link.run_until([&] { return link.a.has<sctp_event::Down>(); }, 10s)) {
        return fail("abort");
    }

    std::map<std::string, Seed> seeds;
    auto seed = [&](const std::string& name, Mode mode) -> Seed& {
        return seeds.try_emplace(name, mode).first->second;
    };
    for (std::size_t i = 0; i < from_peer.size(); ++i) {
        const auto& p = from_peer[i];
        if (i < handshake_end) {
            seed("handshake-fresh", Fresh).add(p, 0);
            seed("handshake-connected", Connected).add(p, kWriteTag);
            continue;
        }
        seed("session", Established).add(p, kWriteTag | kMoveTsns);
        if (has_chunk(p, 0)) {
            seed("data", Established).add(p, kWriteTag | kMoveTsns);
            seed("data-stale", Established).add(p, kWriteTag);
        }
        if (has_chunk(p, 3)) {
            seed("sack", Established).add(p, kWriteTag, 20);
        }
        if (i >= partial_start && i < partial_end) {
            seed("forward-tsn", Established).add(p, kWriteTag | kMoveTsns, 100);
        }
        if (has_chunk(p, 130)) {
            seed("reconfig", Established).add(p, kWriteTag);
        }
        if (has_chunk(p, 6)) {
            seed("abort", Established).add(p, kWriteTag);
        }
        if (first_chunk(p) == 4 || first_chunk(p) == 5) {
            seed("heartbeat", Established).add(p, kWriteTag);
        }
    }
    // Our own sends, resets and close between the peer's packets.
    Seed calls(Established);
    calls.add(message_bytes(1, 40), 2)
        .add(message_bytes(2, 3000), 2 | 16)
        .add(message_bytes(3, 10), 2 | 32);
    calls.add({1, 0, 0, 0}, 4, 200).add({2}, 8, 50);
    seeds.emplace("own-calls", calls);

    for (const auto& [name, s] : seeds) {
        if (!s.write(dir / name)) {
            std::fprintf(stderr, "%s: cannot be written\n", (dir / name).c_str());
            return 1;
        }
        std::printf("%s\n", (dir / name).c_str());
    }
    return 0;
}
