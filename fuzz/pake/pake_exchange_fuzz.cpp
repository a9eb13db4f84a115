// Peer messages of the access-code exchange, on both sides. Any input must
// end in a value (an error or a step), never a crash, and a finished run
// must refuse everything after.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "zel/pake/agent.hpp"
#include "zel/pake/code.hpp"
#include "zel/pake/operator.hpp"

namespace {

using namespace zel::pake;

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint8_t byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        for (auto& b : out)
            b = byte();
        return out;
    }
    std::vector<std::uint8_t> bytes(std::size_t max) {
        // The length byte first: the order of a call's arguments is the compiler's.
        const std::size_t want = byte() % (max + 1);
        const std::size_t n = std::min<std::size_t>(want, data_.size() - pos_);
        std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                      data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return out;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

PakeBinding binding() {
    PakeBinding b;
    b.public_id = "123456789";
    b.origin = "https://agent.example";
    for (std::uint8_t i = 0; i < 16; ++i)
        b.session_id[i] = i;
    return b;
}

// A peer message from the input. Flags choose whether the fields the
// receiver checks first are right, so the deeper checks are reached.
PakeWire message(Reader& in, const PakeBinding& b, PakeRole role, std::uint8_t seq,
                 std::uint8_t sender) {
    const std::uint8_t flags = in.byte();
    PakeWire m;
    m.session_id = (flags & 1) ? in.array<16>() : b.session_id;
    m.role = (flags & 2) ? (role == PakeRole::Agent ? PakeRole::Operator : PakeRole::Agent) : role;
    m.seq = (flags & 4) ? static_cast<std::uint8_t>(in.byte() % 8) : seq;
    if ((flags & 8) != 0 || (seq == 0 && role == PakeRole::Operator && (flags & 16) == 0)) {
        m.nonce_operator = in.array<16>();
    }
    m.payload = in.bytes(160);
    if ((flags & 32) == 0 && m.payload.size() >= kShareMessageSize && seq <= 1) {
        // A well-formed share header with the right sid.
        const Bytes16 sid = derive_pake_sid(b, m.nonce_operator.value_or(Bytes16{}));
        m.payload[0] = kShareMessageKind;
        m.payload[1] = sender;
        std::copy(sid.begin(), sid.end(), m.payload.begin() + 2);
    }
    return m;
}

void expect(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in({data, size});
    const PakeBinding b = binding();
    const CounterKey key{};

    {
        auto store = std::make_shared<MemoryCodeCounter>();
        (void)store->write(key, 0);
        AgentCode code("0123456789", key, store);
        auto run = AgentRun::create(b).value();
        const PakeWire first = message(in, b, PakeRole::Operator, 0, kSenderOperator);
        auto step = run.on_operator_message(code, first);
        if (step) {
            expect(run.state() == AgentRunState::AwaitingTag);
            const PakeWire second = message(in, b, PakeRole::Operator, 2, kSenderOperator);
            auto done = run.on_operator_message(code, second);
            // Without the code nobody can make a tag that passes.
            expect(!done);
        }
        expect(run.state() == AgentRunState::Finished);
        expect(!run.on_operator_message(code, first));
        run.abort(code);
        expect(!code.active());
    }
    {
        auto started = OperatorAwaitAgent::start(b, "0123456789", Bytes16{});
        if (started) {
            PakeWire reply = message(in, b, PakeRole::Agent, 1, kSenderAgent);
            // Hold the share header to the operator's own sid.
            if (reply.payload.size() >= 18 && reply.payload[1] == kSenderAgent) {
                const Bytes16& sid = started->state.sid();
                std::copy(sid.begin(), sid.end(), reply.payload.begin() + 2);
            }
            expect(!std::move(started->state).on_agent_message(reply));
        }
    }
    {
        const auto rest = in.bytes(255);
        const std::string_view typed(reinterpret_cast<const char*>(rest.data()), rest.size());
        if (auto digits = parse_access_code(typed))
            expect(digits->size() == kCodeDigits);
        (void)parse_share_message(rest);
        (void)parse_sid_element_packet(rest);
    }
    return 0;
}
