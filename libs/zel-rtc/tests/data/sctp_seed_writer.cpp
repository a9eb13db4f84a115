// Writes the seed inputs of the SCTP fuzz target (fuzz/rtc-data/sctp_fuzz.cpp)
// from real packets: usrsctp, as the peer of our association on the test
// link, comes up, exchanges data, gives up partially reliable messages,
// resets a stream and aborts; every packet it sends towards ours is kept and
// framed as the fuzz target reads it. Two more are built on the header of
// the peer's packets where a real exchange rarely goes: a FORWARD-TSN with
// hundreds of entries over data held out of order, a stream reset that
// waits for the data it covers while data sent after it is held, and a
// chunk held as far ahead as the window allows with packets in order after
// it.
//   zel-rtc-sctp-seed-writer <folder>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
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
constexpr std::uint8_t kToggleHeldAcks = 128;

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

void put16(Packet& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Packet& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

// A packet on `header` with one chunk per body: (type, flags, body).
struct Built {
    Packet header;
    Packet operator()(std::vector<std::tuple<std::uint8_t, std::uint8_t, Packet>> chunks) const {
        Packet p = header;
        for (auto& [type, flags, body] : chunks) {
            p.push_back(type);
            p.push_back(flags);
            put16(p, static_cast<std::uint32_t>(4 + body.size()));
            p.insert(p.end(), body.begin(), body.end());
            p.resize((p.size() + 3) & ~std::size_t{3});
        }
        return p;
    }
    static std::tuple<std::uint8_t, std::uint8_t, Packet> data(std::uint32_t tsn,
                                                               std::uint16_t stream,
                                                               std::uint16_t ssn) {
        Packet b;
        put32(b, tsn);
        put16(b, stream);
        put16(b, ssn);
        put32(b, 51);
        b.insert(b.end(), {'z', 'e', 'l'});
        return {0, 3, b};
    }
    static std::tuple<std::uint8_t, std::uint8_t, Packet> forward_tsn(
        std::uint32_t cum, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& entries) {
        Packet b;
        put32(b, cum);
        for (auto [stream, ssn] : entries) {
            put16(b, stream);
            put16(b, ssn);
        }
        return {192, 0, b};
    }
    static std::tuple<std::uint8_t, std::uint8_t, Packet> reset(
        std::uint32_t seq, std::uint32_t last, const std::vector<std::uint16_t>& streams) {
        Packet b;
        put16(b, 13);
        put16(b, static_cast<std::uint32_t>(16 + 2 * streams.size()));
        put32(b, seq);
        put32(b, 0);
        put32(b, last);
        for (auto s : streams) {
            put16(b, s);
        }
        return {130, 0, b};
    }
};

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
    std::size_t data_packets = 0;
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
            // Acknowledgements held and released every four data packets.
            const std::uint8_t toggle = data_packets++ % 4 == 0 ? kToggleHeldAcks : 0;
            seed("data-held-acks", Established).add(p, kWriteTag | kMoveTsns | toggle);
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

    // TSNs and reset sequence numbers here are moved by the target (from
    // 1000 and 7000 to what it expects); tags are written by it.
    const Built built{Packet(from_peer.back().begin(), from_peer.back().begin() + 12)};
    constexpr std::uint8_t kAligned = kWriteTag | kMoveTsns;
    Seed many(Established);
    many.add(built({Built::data(1000, 2, 0)}), kAligned)
        .add(built({Built::data(1002, 1, 1), Built::data(1003, 1, 2)}), kAligned);
    std::vector<std::tuple<std::uint8_t, std::uint8_t, Packet>> spread;
    for (std::uint32_t k = 0; k < 40; ++k) {
        spread.push_back(Built::data(1010 + 37 * k, static_cast<std::uint16_t>(3 + k % 5), 0));
    }
    many.add(built(spread), kAligned);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entries{{1, 0}};
    for (std::uint16_t s = 2; s < 497; ++s) {
        entries.emplace_back(s, 0x7ffe);
    }
    many.add(built({Built::forward_tsn(2600, entries)}), kAligned, 50)
        .add(built({Built::data(2601, 1, 3), Built::data(2602, 9, 0x7fff)}), kAligned);
    seeds.emplace("forward-tsn-many", many);

    Seed deferred(Established);
    deferred.add(built({Built::data(1000, 1, 0)}), kAligned)
        .add(built({Built::reset(7000, 1001, {1})}), kAligned)
        .add(built({Built::data(1002, 1, 0)}), kAligned)
        .add(built({Built::data(1001, 1, 1)}), kAligned, 20)
        .add(built({Built::reset(7001, 1002, {}), Built::data(1003, 1, 1)}), kAligned)
        .add({1, 'a'}, 4 | 2, 200);
    seeds.emplace("reset-deferred", deferred);

    // A chunk 16,383 TSNs past the next one (and one beyond what is held),
    // in-order packets under it, a FORWARD-TSN up to it and what follows.
    Seed far(Established);
    far.add(built({Built::data(1000, 1, 0)}), kAligned)
        .add(built({Built::data(1000 + 16384, 2, 0)}), kAligned)
        .add(built({Built::data(1000 + 16385, 3, 0)}), kAligned);
    for (std::uint16_t k = 1; k <= 8; ++k) {
        far.add(built({Built::data(1000 + k, 1, k)}), kAligned);
    }
    far.add(built({Built::data(1010, 1, 10), Built::data(1000 + 16000, 4, 0)}), kAligned)
        .add(built({Built::forward_tsn(1000 + 16383, {{1, 9}})}), kAligned, 50)
        .add(built({Built::data(1000 + 16385, 3, 0), Built::data(1000 + 16386, 1, 11)}), kAligned);
    seeds.emplace("data-held-far", far);

    for (const auto& [name, s] : seeds) {
        if (!s.write(dir / name)) {
            std::fprintf(stderr, "%s: cannot be written\n", (dir / name).c_str());
            return 1;
        }
        std::printf("%s\n", (dir / name).c_str());
    }
    return 0;
}
