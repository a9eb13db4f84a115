/*
 * Checks the agent's outer loop: which requests it admits, refuses or ignores, and what ends it.
 * Most cases start the loop on the harness, push messages and then compare the messages sent and
 * the journal lines, both of which are in order. The last case replaces the scripted port with one
 * that never waits and runs the loop on four threads, to show that sessions still follow one
 * another.
 */
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"

namespace zel::agent_core::testing {
namespace {

using proto::SessionEndReason;

class AgentTest : public World {
  protected:
    // With blocking on, a consent question stays open until it is released or stopped, so an
    // authorized session keeps running while the test goes on.
    AgentTest() { consent->block = true; }
    proto::SessionRequest request(std::uint8_t id, proto::Scope scope = proto::Scope::Host,
                                  std::optional<std::string> public_id = std::nullopt) {
        // Without a public_id the field stays empty; the one given must be valid, because the
        // result of make is dereferenced unchecked.
        proto::SessionRequest r{sid(id), scope, std::nullopt};
        if (public_id)
            r.public_id = *proto::PublicId::make(*public_id);
        return r;
    }
};

TEST_F(AgentTest, OutsideASessionOnlyASessionRequestMatters) {
    start_agent();
    push(proto::Authorization{sid(1), {1, 2, 3}});
    push(proto::SessionEnd{sid(1), SessionEndReason::EndedByOperator});
    push_event(F5Disconnected{});
    push_event(F5Connected{});
    EXPECT_TRUE(port->sent.empty());
    // The one line comes from the key list installed at start; the four stray events add nothing
    // to the journal.
    EXPECT_EQ(lines(), std::vector<std::string>{"KeyListUpdated"});
    EXPECT_FALSE(agent_result.has_value());
}

// The harness context holds no Parvel offer, so even a well-formed public_id has nothing to match.
TEST_F(AgentTest, AParvelRequestWithoutAnOfferIsRefusedAndTheNextIsAdmitted) {
    start_agent();
    push(request(1, proto::Scope::Parvel, "123456789"));
    ASSERT_EQ(port->sent.size(), 1u);
    EXPECT_EQ(port->sent[0],
              proto::Message(proto::SessionEnd{sid(1), SessionEndReason::EndedByAgent}));
    EXPECT_EQ(lines().back(), "UnsupportedScope { session_id: \"" + sid(1).text() + "\" }");
    push(request(2, proto::Scope::Host, "123456789"));  // a host request's public_id is ignored
    EXPECT_EQ(lines().back(), "SessionRequested { session_id: \"" + sid(2).text() + "\" }");
    ASSERT_EQ(sent_of<proto::AuthorizationChallenge>().size(), 1u);
    EXPECT_EQ(sent_of<proto::AuthorizationChallenge>()[0].session_id, sid(2));
}

// The refused request gets no challenge, so the latest nonce still belongs to session 1 and
// authorize can answer it.
TEST_F(AgentTest, ASecondRequestIsRefusedWhileOneRunsAndAdmittedAfter) {
    start_agent();
    push(request(1));
    push(request(2));
    ASSERT_EQ(sent_of<proto::SessionEnd>().size(), 1u);
    EXPECT_EQ(sent_of<proto::SessionEnd>()[0].session_id, sid(2));
    EXPECT_EQ(sent_of<proto::SessionEnd>()[0].reason, SessionEndReason::EndedByAgent);
    // The running session is undisturbed and still answers its challenge.
    authorize(sid(1));
    EXPECT_TRUE(has_line("ConsentShown { session_id: \"" + sid(1).text() + "\" }"));
    push(proto::SessionEnd{sid(1), SessionEndReason::EndedByOperator});
    // by_agent is false because the end came in as a message from the other side.
    EXPECT_EQ(lines().back(), "SessionEnded { session_id: \"" + sid(1).text() +
                                  "\", reason: EndedByOperator, by_agent: false }");
    push(request(2));
    EXPECT_EQ(lines().back(), "SessionRequested { session_id: \"" + sid(2).text() + "\" }");
}

TEST_F(AgentTest, StoppedEndsARunningSessionSilentlyThenTheLoop) {
    start_agent();
    push(request(1));
    authorize(sid(1));
    // The question is asked on another thread; waiting here makes sure it is open when the stop
    // arrives.
    consent->wait_asked(1);
    // Counts taken before the stop, so that equality afterwards shows that ending the session sent
    // no message and fetched no list.
    const auto sent = port->sent.size();
    const int fetches = source->fetches;
    clock->advance(31s);
    push_event(F5Stopped{});
    ASSERT_TRUE(agent_result.has_value());
    EXPECT_EQ(agent_result->error(), AgentError::SignalingClosed);
    EXPECT_EQ(to_text(agent_result->error()), "sinalização encerrada");
    EXPECT_EQ(port->sent.size(), sent);
    const auto l = lines();
    EXPECT_EQ(l.back(), "SessionEnded { session_id: \"" + sid(1).text() +
                            "\", reason: EndedByAgent, by_agent: false }");
    // The key list is ensured once more after the session; it is fresh, so
    // nothing is fetched.
    EXPECT_EQ(source->fetches, fetches);
}

// A closed port makes recv return nothing, which ends the loop with the same error as an explicit
// F5Stopped.
TEST_F(AgentTest, TheEndOfTheStreamEndsTheLoop) {
    start_agent();
    port->close();
    poll();
    ASSERT_TRUE(agent_result.has_value());
    EXPECT_EQ(agent_result->error(), AgentError::SignalingClosed);
}

TEST_F(AgentTest, AMatchingParvelOfferIsAdmitted) {
    context->parvel_offer = ParvelOffer{"123456789", nullptr};
    start_agent();
    // An offer exists this time but its id is 123456789, so 987654321 is refused just as if there
    // were none.
    push(request(1, proto::Scope::Parvel, "987654321"));
    EXPECT_EQ(lines().back(), "UnsupportedScope { session_id: \"" + sid(1).text() + "\" }");
    push(request(2, proto::Scope::Parvel, "123456789"));
    EXPECT_EQ(lines().back(), "SessionRequested { session_id: \"" + sid(2).text() + "\" }");
    // Until the key exchange, an authorization is dropped and the PAKE fails
    // on a re-authorization request.
    push(proto::ReauthorizationRequired{sid(2), proto::ReauthorizationReason::Periodic});
    // SessionEnd is the last message sent, so the PakeFailed found below went out before it.
    EXPECT_EQ(port->sent.back(),
              proto::Message(proto::SessionEnd{sid(2), SessionEndReason::AuthorizationInvalid}));
    EXPECT_FALSE(sent_of<proto::PakeFailed>().empty());
}

// Events handed out as fast as asked, from whichever thread asks: the loop's
// own strand must keep its steps in order (debug builds assert it).
class EagerSignaling final : public SignalingPort {
  public:
    explicit EagerSignaling(std::vector<F5Event> events) : events_(std::move(events)) {}
    asio::awaitable<std::expected<void, PortError>> send(proto::Message m) override {
        // The lock spans no co_await, so the thread that took it also releases it.
        std::lock_guard lock(mutex_);
        sent.push_back(std::move(m));
        co_return std::expected<void, PortError>{};
    }
    asio::awaitable<std::optional<F5Event>> recv() override {
        std::lock_guard lock(mutex_);
        if (next_ == events_.size())
            co_return std::nullopt;
        co_return events_[next_++];
    }
    // Public because the test holds it while reading `sent`.
    std::mutex mutex_;
    std::vector<proto::Message> sent;

  private:
    std::vector<F5Event> events_;
    std::size_t next_ = 0;
};

TEST_F(AgentTest, TheLoopKeepsOneOrderWhenAwaitedFromAPoolOfThreads) {
    std::vector<F5Event> events;
    // Twenty request and end pairs, 40 events, then the stop. A request taken while the previous
    // session still ran would be refused.
    for (std::uint8_t k = 1; k <= 20; ++k) {
        events.push_back(proto::Message(request(k)));
        events.push_back(proto::Message(proto::SessionEnd{sid(k), SessionEndReason::EndedByOperator}));
    }
    events.push_back(F5Stopped{});
    auto eager = std::make_shared<EagerSignaling>(std::move(events));
    asio::io_context pool(4);
    std::optional<std::expected<void, AgentError>> result;
    asio::co_spawn(pool, agent_run(context, eager),
                   [&](std::exception_ptr e, std::expected<void, AgentError> r) {
                       // An exception leaves `result` empty, so the assertion after the join
                       // reports it.
                       if (!e)
                           result = r;
                   });
    {
        // The jthreads join at the end of this block, so `result` is read only after every pool
        // thread has finished.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] { pool.run(); });
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error(), AgentError::SignalingClosed);
    // Each session was requested, challenged and ended before the next began.
    std::lock_guard lock(eager->mutex_);
    // Exactly one challenge per request: a refusal would add a SessionEnd and break the count.
    // Session k's challenge sits at index k - 1.
    ASSERT_EQ(eager->sent.size(), 20u);
    for (std::uint8_t k = 1; k <= 20; ++k)
        EXPECT_EQ(eager->sent[k - 1u].get_if<proto::AuthorizationChallenge>()->session_id, sid(k));
}

}  // namespace
}  // namespace zel::agent_core::testing
