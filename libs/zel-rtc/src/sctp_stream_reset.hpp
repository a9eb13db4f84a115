#pragma once
// Stream reset (RE-CONFIG): our requests to reset our outgoing streams, one
// in flight at a time, and the peer's requests, each performed once the data
// sent before it has arrived.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "sctp_chunks.hpp"
#include "sctp_events.hpp"
#include "sctp_reassembly.hpp"
#include "sctp_sender.hpp"

namespace zel::rtc::detail {

class SctpStreamReset {
  public:
    // `now`: the association's clock, read when the peer's request is
    // performed (always within a call that brought one).
    SctpStreamReset(const SctpConfig& config, EventQueue& events, ControlChunks& control,
                    SctpReassembly& reassembly, SctpSender& sender, const Instant& now)
        : config_(config),
          events_(events),
          control_(control),
          reassembly_(reassembly),
          sender_(sender),
          now_(now) {}

    // Our first request's number, before anything is sent.
    void init(std::uint32_t my_initial_tsn) { reset_seq_ = my_initial_tsn; }
    // The peer's first request's number, and whether it takes requests.
    void start(std::uint32_t peer_initial_tsn, bool peer_reconfig) {
        peer_reset_seq_ = peer_initial_tsn;
        peer_reconfig_ = peer_reconfig;
    }

    // Our outgoing side of `stream` is to be reset: a close we begin, which
    // the peer's reset of that stream then answers.
    void request(std::uint16_t stream);
    // We sent on `stream`: a reset of it by the peer is no longer the
    // answer to one of ours.
    void note_sent(std::uint16_t stream) { reset_done_.erase(stream); }
    // Sends the streams waiting, when no request is in flight; the
    // association is established. `stale`: `now` is the last clock handed
    // in, not this call's.
    void flush(Instant now, bool stale = false);
    // The peer's request that waited performs once `cum_tsn` reaches its
    // last TSN.
    void check_deferred(std::uint32_t cum_tsn) {
        // Asked for on every chunk taken in order: a request waits rarely.
        if (deferred_) {
            perform_deferred(cum_tsn);
        }
    }
    void on_reconfig(std::span<const std::uint8_t> body, std::uint32_t cum_tsn, Instant now);

    std::optional<Instant> timer() const { return timer_; }
    void stop_timer() { timer_.reset(); }
    // A timer started from an old clock is counted again from now instead
    // of expiring (the request is not overdue): true when that was the case.
    bool restart_stale_timer(Instant now);
    // The request went unanswered: it goes again.
    void resend(Instant now);

  private:
    // Queues our side of `stream` for reset unless it already waits; false
    // when it did.
    bool want(std::uint16_t stream);
    // Takes the next streams waiting into a request (its parameter in
    // request_param_, its chunk in chunk_) when none is in flight.
    [[nodiscard]] bool begin_request(Instant now, bool stale);
    void respond(std::uint32_t seq, std::uint32_t result);
    // The answer, with our request in flight after it in the same chunk.
    void respond_with_request(std::uint32_t seq, std::uint32_t result);
    void perform_deferred(std::uint32_t cum_tsn);
    void on_request(std::span<const std::uint8_t> param, std::uint32_t seq, std::uint32_t cum_tsn);
    void on_response(std::uint32_t seq, std::uint32_t result, Instant now);

    const SctpConfig& config_;
    EventQueue& events_;
    ControlChunks& control_;
    SctpReassembly& reassembly_;
    SctpSender& sender_;
    const Instant& now_;

    // Ours.
    std::vector<std::uint16_t> wanted_;
    std::vector<std::uint16_t> in_flight_;
    // Streams whose close we began (not an answer to the peer's reset), our
    // reset still to be done, and the peer's reset not seen since.
    std::set<std::uint16_t> began_;
    // Streams whose close we began, our reset of which is done, with nothing
    // sent on them and no reset of the peer's answering it since.
    std::set<std::uint16_t> reset_done_;
    std::uint32_t reset_seq_ = 0;
    std::vector<std::uint8_t> request_param_;
    std::vector<std::uint8_t> chunk_;
    std::optional<Instant> timer_;
    bool timer_stale_ = false;
    // The peer's.
    bool peer_reconfig_ = false;
    std::uint32_t peer_reset_seq_ = 0;  // the next one expected
    std::uint32_t peer_last_result_ = kResultPerformed;
    struct Deferred {
        std::uint32_t seq;
        std::uint32_t last_tsn;
        std::vector<std::uint16_t> streams;
    };
    std::optional<Deferred> deferred_;
};

}  // namespace zel::rtc::detail
