// Arbitrary bytes as SCTP packets into an association: a fresh one, one
// that has sent its INIT, or one established with a second association of
// ours (the handshake is scripted first), which keeps answering it. No
// crash, no sanitizer report, and the association's own queues stay
// bounded.
//
// Input: [mode] then records [flags][advance ms][length hi][length lo][bytes].
// mode % 3: 0 fresh, 1 after connect, 2 established; mode / 3 > 0: the
// path's round trip handed in first, (mode / 3) * 10 ms.
// flags: 1 write the verification tag the association expects into the
// packet, 2 send a message of the record's bytes from the association,
// 4 reset the stream given by the first byte, 8 close it, 16 unordered,
// 32 without retransmissions, 64 move the TSNs of DATA and FORWARD-TSN
// chunks so that the input's first one is the next the association expects
// (captured packets come from another run, with other random TSNs), and the
// sequence number and last TSN of outgoing stream reset requests with them,
// 128 hold acknowledgements from this record on, or release them when held.
// What is held out of order never takes more storage than the window.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zel/rtc/sctp.hpp"

namespace {

using namespace zel::rtc;

struct Side {
    std::unique_ptr<SctpAssociation> sctp;
    std::vector<std::vector<std::uint8_t>> out;
};

void drain(Side& s) {
    while (auto p = s.sctp->poll_transmit()) {
        if (s.out.size() < 256) {
            s.out.push_back(std::move(*p));
        }
    }
    std::size_t events = 0;
    while (s.sctp->poll_event()) {
        if (++events > 100000) {
            std::abort();  // events without end
        }
    }
}

std::uint32_t tag_of(const std::vector<std::uint8_t>& packet, std::size_t at) {
    std::uint32_t t = 0;
    if (packet.size() >= at + 4) {
        std::memcpy(&t, packet.data() + at, 4);
    }
    return t;
}

bool is_init(const std::vector<std::uint8_t>& packet) {
    return packet.size() >= 20 && packet[12] == 1;
}

std::uint32_t read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void write32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Calls f(chunk type, chunk start, chunk length) for each whole chunk.
template <typename F>
void each_chunk(std::vector<std::uint8_t>& packet, F f) {
    for (std::size_t at = 12; at + 4 <= packet.size();) {
        const std::size_t len = static_cast<std::size_t>(packet[at + 2]) << 8 | packet[at + 3];
        if (len < 4 || at + len > packet.size()) {
            return;
        }
        f(packet[at], at, len);
        at += (len + 3) & ~std::size_t{3};
    }
}

class Fuzz {
  public:
    Fuzz() { target_.sctp = std::move(*SctpAssociation::create(SctpConfig{})); }

    bool setup(std::uint8_t mode) {
        if (mode / 3 > 0) {
            target_.sctp->set_round_trip(std::chrono::milliseconds(10 * (mode / 3)));
        }
        switch (mode % 3) {
            case 0:
                return true;
            case 1:
                if (!target_.sctp->connect(now_)) {
                    return false;
                }
                drain(target_);
                // Whatever answers our INIT carries its initiate tag.
                for (const auto& p : target_.out) {
                    if (is_init(p)) {
                        expected_tag_ = tag_of(p, 16);
                    }
                }
                target_.out.clear();
                return true;
            default: {
                auto other = SctpAssociation::create(SctpConfig{});
                if (!other) {
                    return false;
                }
                peer_.emplace();
                peer_->sctp = std::move(*other);
                if (!target_.sctp->connect(now_) || !peer_->sctp->connect(now_)) {
                    return false;
                }
                for (int i = 0; i < 200 && !(target_.sctp->is_up() && peer_->sctp->is_up()); ++i) {
                    exchange();
                    tick(std::chrono::milliseconds(10));
                }
                return target_.sctp->is_up() && peer_->sctp->is_up();
            }
        }
    }

    void record(std::uint8_t flags, std::uint8_t advance, std::span<const std::uint8_t> bytes) {
        if (flags & 2 && target_.sctp->is_up()) {
            SctpSendOptions o;
            o.ordered = !(flags & 16);
            if (flags & 32) {
                o.max_retransmits = 0;
            }
            (void)target_.sctp->send(bytes.empty() ? 0 : bytes[0], 51, bytes, o);
        }
        if (flags & 4) {
            target_.sctp->reset_stream(bytes.empty() ? 0 : bytes[0]);
        }
        std::vector<std::uint8_t> packet(bytes.begin(), bytes.end());
        if (flags & 1 && expected_tag_ && packet.size() >= 8) {
            std::memcpy(packet.data() + 4, &*expected_tag_, 4);
        }
        if (flags & 64) {
            move_tsns(packet);
        }
        if (flags & 128) {
            acks_held_ = !acks_held_;
            target_.sctp->hold_acks(acks_held_);
        }
        (void)target_.sctp->handle_packet(packet, now_);
        if (flags & 8) {
            target_.sctp->close();
        }
        exchange();
        tick(std::chrono::milliseconds(advance));
        exchange();
        if (target_.sctp->usage().held_bytes > SctpConfig{}.receive_buffer) {
            std::abort();  // held out of order beyond the window
        }
    }

  private:
    void move_tsns(std::vector<std::uint8_t>& packet) {
        each_chunk(packet, [&](std::uint8_t type, std::size_t at, std::size_t len) {
            if ((type == 0 && len >= 16) || (type == 192 && len >= 8)) {
                auto* tsn = packet.data() + at + 4;
                if (!input_tsn_) {
                    input_tsn_ = read32(tsn);
                }
                write32(tsn, next_tsn_ + (read32(tsn) - *input_tsn_));
            } else if (type == 130) {
                move_reset_requests(packet, at + 4, at + len);
            }
        });
    }

    // Outgoing reset requests: [13][len][seq][response seq][last TSN][streams].
    // Sequence numbers start at the sender's initial TSN.
    void move_reset_requests(std::vector<std::uint8_t>& packet, std::size_t at, std::size_t end) {
        while (at + 16 <= end) {
            const std::size_t len = static_cast<std::size_t>(packet[at + 2]) << 8 | packet[at + 3];
            if (len < 4 || at + len > end) {
                return;
            }
            if (packet[at] == 0 && packet[at + 1] == 13 && len >= 16) {
                auto* seq = packet.data() + at + 4;
                auto* last = packet.data() + at + 12;
                if (!input_seq_) {
                    input_seq_ = read32(seq);
                }
                write32(seq, peer_initial_tsn_ + (read32(seq) - *input_seq_));
                if (!input_tsn_) {
                    input_tsn_ = read32(last) + 1;
                }
                write32(last, next_tsn_ + (read32(last) - *input_tsn_));
            }
            at += (len + 3) & ~std::size_t{3};
        }
    }

    // The peer's TSNs: its INIT's initial TSN, then past each DATA it sends.
    void follow_tsns(std::vector<std::uint8_t>& packet) {
        each_chunk(packet, [&](std::uint8_t type, std::size_t at, std::size_t len) {
            if (type == 1 && len >= 20) {
                next_tsn_ = read32(packet.data() + at + 16);
                peer_initial_tsn_ = next_tsn_;
            } else if (type == 0 && len >= 16) {
                next_tsn_ = std::max(next_tsn_, read32(packet.data() + at + 4) + 1);
            }
        });
    }

    // Delivers what each side has for the other, a bounded number of rounds.
    void exchange() {
        for (int round = 0; round < 8; ++round) {
            drain(target_);
            if (!peer_) {
                target_.out.clear();
                return;
            }
            drain(*peer_);
            if (target_.out.empty() && peer_->out.empty()) {
                return;
            }
            auto to_peer = std::move(target_.out);
            auto to_target = std::move(peer_->out);
            target_.out.clear();
            peer_->out.clear();
            for (const auto& p : to_peer) {
                (void)peer_->sctp->handle_packet(p, now_);
            }
            for (auto& p : to_target) {
                follow_tsns(p);
                if (!is_init(p)) {
                    expected_tag_ = tag_of(p, 4);
                }
                (void)target_.sctp->handle_packet(p, now_);
            }
        }
    }

    void tick(std::chrono::milliseconds by) {
        now_ += by;
        (void)target_.sctp->handle_timeout(now_);
        if (peer_) {
            (void)peer_->sctp->handle_timeout(now_);
        }
    }

    Instant now_{};
    Side target_;
    std::optional<Side> peer_;
    std::optional<std::uint32_t> expected_tag_;
    std::uint32_t next_tsn_ = 0;
    std::uint32_t peer_initial_tsn_ = 0;
    std::optional<std::uint32_t> input_tsn_;
    std::optional<std::uint32_t> input_seq_;
    bool acks_held_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Fuzz fuzz;
    if (!fuzz.setup(data[0])) {
        std::abort();  // two of our associations failed to come up on a clean link
    }
    std::size_t at = 1;
    while (at + 4 <= size) {
        const auto flags = data[at];
        const auto advance = data[at + 1];
        const std::size_t len = std::min<std::size_t>(
            static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3], size - at - 4);
        fuzz.record(flags, advance, {data + at + 4, len});
        at += 4 + len;
    }
    return 0;
}
