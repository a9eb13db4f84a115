// Data-channel messages into an active session: the first byte picks the
// channel and the granted permissions, the rest is the message. Nothing may
// crash, reach the sink without its permission, or report a name twice.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "zel/agent_core/memory_ports.hpp"
#include "session_state.hpp"

namespace {

using namespace zel;
using namespace zel::agent_core;

struct CountingSink final : InputSink {
    void input(const InputMsg& m) override {
        last = m.index();
        ++inputs;
    }
    void release_all() override {}
    void clipboard(std::span<const std::uint8_t>) override { ++clips; }
    void file(std::span<const std::uint8_t>) override { ++files; }
    std::size_t last = 0;
    int inputs = 0;
    int clips = 0;
    int files = 0;
};

bool has(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const char* kNames[] = {"clipboard", "files", "keyboard", "mouse", "view"};
    auto context = std::make_shared<AgentContext>();
    context->clock = std::make_shared<ManualClock>();
    auto journal = std::make_shared<MemoryJournal>();
    context->journal = journal;
    asio::io_context io;
    Session s(context, proto::SessionId{}, std::nullopt,
              asio::make_strand(asio::any_io_executor(io.get_executor())));
    s.phase = SessionPhase::Active;
    s.media_active = true;
    for (int k = 0; k < 5; ++k)
        if (data[0] & (1 << k))
            s.permissions.push_back(kNames[k]);
    auto sink = std::make_unique<CountingSink>();
    auto* seen = sink.get();
    s.input_sink = std::move(sink);
    const bool binary = (data[0] & 0x80) != 0;
    // Split the rest into messages at each 0xFF byte.
    std::size_t start = 1;
    for (std::size_t i = 1; i <= size; ++i) {
        if (i == size || data[i] == 0xFF) {
            dispatch_input_message(s, binary,
                                   std::span<const std::uint8_t>(data + start, i - start));
            start = i + 1;
        }
    }
    if (seen->clips && !has(s.permissions, "clipboard"))
        std::abort();
    if (seen->files && !has(s.permissions, "files"))
        std::abort();
    if (seen->inputs && seen->last == 3 && !has(s.permissions, "keyboard"))
        std::abort();
    if (seen->inputs && seen->last < 3 && !has(s.permissions, "mouse"))
        std::abort();
    std::set<std::string> lines;
    for (const auto& line : journal->lines())
        if (!lines.insert(line).second)
            std::abort();
    return 0;
}
