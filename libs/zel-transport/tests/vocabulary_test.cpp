// Errors, channel labels, limits and the one-shot reply slots.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <string_view>
#include <thread>

using namespace std::string_view_literals;

#include "zel/transport/command.hpp"
#include "zel/transport/error.hpp"

namespace zel::transport {
namespace {

namespace asio = boost::asio;

struct ErrorCase {
    TransportError error;
    const char* text;
    const char* debug;
};

TEST(TransportErrorTest, TextsAndDiagnosticForms) {
    const ErrorCase cases[] = {
        {TransportError::from_io(std::error_code(2, std::generic_category())),
         "E/S: No such file or directory (os error 2)",
         "Io(\"No such file or directory (os error 2)\")"},
        {TransportError::config("limites precisam ser maiores que zero"),
         "configuração: limites precisam ser maiores que zero",
         "Config(\"limites precisam ser maiores que zero\")"},
        {TransportError::sdp("sem m="), "SDP: sem m=", "Sdp(\"sem m=\")"},
        {TransportError::candidate("x"), "candidato ICE: x", "Candidate(\"x\")"},
        {TransportError::engine("DTLS \"falhou\""), "motor WebRTC: DTLS \"falhou\"",
         "Engine(\"DTLS \\\"falhou\\\"\")"},
        {TransportError::too_large("sdp", 65537, 65536),
         "sdp com 65537 bytes excede o limite de 65536",
         "TooLarge { what: \"sdp\", size: 65537, limit: 65536 }"},
        {TransportError::fingerprint_not_bound(),
         "fingerprint DTLS remoto ainda não vinculado ao contexto assinado", "FingerprintNotBound"},
        {TransportError::fingerprint_mismatch(),
         "fingerprint DTLS remoto diverge do esperado; sessão abortada", "FingerprintMismatch"},
        {TransportError::invalid_state("canal fechado"), "estado inválido: canal fechado",
         "InvalidState(\"canal fechado\")"},
        {TransportError::busy(), "buffer de envio cheio; tente de novo", "Busy"},
        {TransportError::closed(), "sessão encerrada", "Closed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_text(c.error), c.text);
        EXPECT_EQ(debug_text(c.error), c.debug);
    }
}

TEST(ChannelKindTest, OnlyTheTwoExactLabelsAreKnown) {
    for (auto kind : {ChannelKind::Control, ChannelKind::Bulk})
        EXPECT_EQ(channel_kind_from_label(label(kind)), kind);
    for (std::string_view other :
         {""sv, "zel-CTL"sv, "zel-ctl "sv, "zel-bulk\0"sv, "zel"sv, "chat"sv})
        EXPECT_EQ(channel_kind_from_label(other), std::nullopt) << other;
    const TransportLimits limits;
    EXPECT_EQ(message_limit(ChannelKind::Control, limits), 65536u);
    EXPECT_EQ(message_limit(ChannelKind::Bulk, limits), 262144u);
}

TEST(DriverCommandTest, VariantsKeepTheirNumbers) {
    static_assert(std::variant_size_v<DriverCommand> == 12);
    EXPECT_EQ(DriverCommand(command::AcceptOffer{}).index(), 1u);
    EXPECT_EQ(DriverCommand(command::BindFingerprint{}).index(), 4u);
    EXPECT_EQ(DriverCommand(command::SendVideo{}).index(), 7u);
    EXPECT_EQ(DriverCommand(command::Close{}).index(), 10u);
    EXPECT_EQ(DriverCommand(command::StartGathering{}).index(), 11u);
}

// Runs `wait` to completion on its own context; `answer` runs on another
// thread once the waiter is suspended.
template <class T, class Answer>
ReplyResult<T> exchange(Answer answer) {
    asio::io_context io;
    auto [sender, waiter] = make_reply<T>(io.get_executor());
    std::optional<ReplyResult<T>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await waiter.wait(); }, asio::detached);
    io.poll();  // the waiter is now suspended on the slot
    std::thread peer([&, s = std::move(sender)]() mutable { answer(std::move(s)); });
    io.run();
    peer.join();
    return *got;
}

TEST(ReplySlotTest, AnswerReachesTheWaiter) {
    auto text = exchange<std::expected<std::string, TransportError>>(
        [](auto s) { EXPECT_TRUE(s.send(std::string("v=0"))); });
    EXPECT_EQ(text, std::string("v=0"));

    auto failed = exchange<std::expected<void, TransportError>>(
        [](auto s) { s.send(std::unexpected(TransportError::invalid_state("canal fechado"))); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), TransportError::invalid_state("canal fechado"));

    auto fp = exchange<std::optional<Fingerprint>>([](auto s) { s.send(Fingerprint{1, 2}); });
    ASSERT_TRUE(fp);
    EXPECT_EQ(*fp, (Fingerprint{1, 2}));
}

TEST(ReplySlotTest, DroppedSenderGivesClosed) {
    auto text = exchange<std::expected<std::string, TransportError>>([](auto) {});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, TransportError::Kind::Closed);

    // A command dropped whole by a closing driver takes its slot with it.
    auto stats = exchange<DriverStats>(
        [](ReplySender<DriverStats> s) { DriverCommand dropped = command::Stats{std::move(s)}; });
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind, TransportError::Kind::Closed);
}

TEST(ReplySlotTest, SlotAnswersOnce) {
    asio::io_context io;
    auto [sender, waiter] = make_reply<Closed>(io.get_executor());
    EXPECT_TRUE(sender.send(Closed{}));
    EXPECT_FALSE(sender.send(Closed{}));
    std::optional<ReplyResult<Closed>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await waiter.wait(); }, asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->has_value());
}

}  // namespace
}  // namespace zel::transport
