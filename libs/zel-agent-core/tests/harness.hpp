/*
 * Runs the real agent loop, or one session, against fake ports that the test scripts and then
 * reads back. World wires the fakes into an AgentContext and keeps its own pointers to them. push,
 * push_event and advance change the input and then poll the io_context, so work that is ready has
 * run when they return. Consent is answered on another thread, so its outcome has to be awaited
 * with answered or run_until. authorize and operator_context build their reply from the latest
 * message the agent sent, so that message must exist first.
 */
#pragma once
// A scripted world for the session core: signalling, key-list service,
// cache, consent and a manual clock, all driven from the test thread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>

#include "zel/agent_core/agent.hpp"
#include "zel/agent_core/memory_ports.hpp"
#include "session_state.hpp"
#include "zel/agent_core/trust.hpp"
#include "zel/identity/context.hpp"
#include "zel/identity/cose_sign1.hpp"

namespace zel::agent_core::testing {

using namespace std::chrono_literals;
using identity::Bytes16;
using identity::Bytes32;

// Unix time at which the manual clock starts; the times in key lists and authorizations are
// offsets from it or from the clock.
inline constexpr std::uint64_t kUnixStart = 1'700'000'000;
inline constexpr std::string_view kAudience = "https://signal.example.com";

// The seed byte fills all 32 bytes, so one number names a key pair: key(60) gives the same pair
// wherever it is called.
inline crypto::Ed25519SigningKey key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> s{};
    s.fill(seed);
    return crypto::Ed25519SigningKey::from_seed(s);
}
inline Bytes16 b16(std::uint8_t v) {
    Bytes16 b{};
    b.fill(v);
    return b;
}
inline proto::SessionId sid(std::uint8_t v) {
    return proto::SessionId(b16(v));
}

// Reproducible bytes: the same seed gives the same run.
class SeededRandom final : public crypto::RandomSource {
  public:
    explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
    std::expected<void, crypto::RandomError> fill(std::span<std::uint8_t> out) override {
        // Each byte uses one engine step and keeps its top 8 bits, so two fills of 16 bytes yield
        // the same sequence as one fill of 32.
        for (auto& b : out)
            b = static_cast<std::uint8_t>(engine_() >> 56);
        return {};
    }

  private:
    std::mt19937_64 engine_;
};

class ScriptedSignaling final : public SignalingPort {
  public:
    // Up to 1024 events can wait unread; beyond that push fails its assertion instead of blocking.
    explicit ScriptedSignaling(asio::any_io_executor ex) : events_(ex, 1024) {}
    asio::awaitable<std::expected<void, PortError>> send(proto::Message m) override {
        sent.push_back(std::move(m));
        co_return std::expected<void, PortError>{};
    }
    asio::awaitable<std::optional<F5Event>> recv() override {
        boost::system::error_code ec;
        // redirect_error turns a closed channel into an error code instead of an exception, and
        // that becomes the empty result that marks the end of the stream.
        auto ev = co_await events_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return std::nullopt;
        co_return ev;
    }
    void push(F5Event e) {
        // ASSERT_TRUE returns from push alone: the test is marked failed but carries on.
        ASSERT_TRUE(events_.try_send(boost::system::error_code{}, std::move(e)));
    }
    void close() { events_.close(); }

    std::vector<proto::Message> sent;

  private:
    asio::experimental::channel<void(boost::system::error_code, F5Event)> events_;
};

class FakeKeySource final : public KeyListSource {
  public:
    // Replies are used in order and the last one repeats: with A and B queued, three fetches give
    // A, B, B. An empty queue gives a temporary error, and a queued reply can be an error as well.
    asio::awaitable<std::expected<ByteVec, PortError>> fetch() override {
        ++fetches;
        if (replies.empty())
            co_return std::unexpected(PortError::temporary("serviço indisponível"));
        auto r = replies.front();
        if (replies.size() > 1)
            replies.pop_front();
        co_return r;
    }
    std::deque<std::expected<ByteVec, PortError>> replies;
    int fetches = 0;
};

class FakeCache final : public KeyListCachePort {
  public:
    // Empty until a test sets `bytes` or a list is stored, so by default the first load finds
    // nothing.
    std::optional<ByteVec> load() override {
        ++loads;
        return bytes;
    }
    void store(std::span<const std::uint8_t> b) override {
        ++stores;
        // Copies the bytes, since the span is only a view of the caller's buffer.
        bytes = ByteVec(b.begin(), b.end());
    }
    std::optional<ByteVec> bytes;
    int loads = 0;
    int stores = 0;
};

// Answers at once with `answer`, or blocks until release() when `block` is
// set; a stop closes the question with a refusal, as a real window does.
class FakeConsent final : public ConsentPort {
  public:
    // Blocks the calling thread, so it has to run on a thread other than the test's, which is the
    // one that calls release.
    std::optional<std::vector<std::string>> ask(const ConsentRequest& r,
                                                std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        requests.push_back(r);
        ++asked_;
        cv_.notify_all();
        // Returns the predicate's value when woken or stopped: true at once if `block` is off,
        // false if a stop comes before release. `block` is read here, so set it before the
        // question is asked.
        const bool released = cv_.wait(lock, stop, [&] { return !block || released_; });
        ++done_;
        if (!released)
            ++stopped_;
        cv_.notify_all();
        // `answer` is empty by default, so a released question without a scripted answer is a
        // refusal too, though it does not count as stopped.
        return released ? answer : std::nullopt;
    }
    // Stays in force: later questions return at once, even with `block` set.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // n is the total since the start, not a number of further questions. There is no time limit,
    // so a question that is not asked hangs the test.
    void wait_asked(int n) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return asked_ >= n; });
    }
    // Shows that ask is returning, not that the session has taken the outcome; answered waits for
    // that.
    void wait_done(int n) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_ >= n; });
    }
    int asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Asks that returned because the session stopped them.
    int stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    std::optional<std::vector<std::string>> answer;
    bool block = false;
    // Not locked for readers: look at it after wait_asked, when no other question can be starting.
    std::vector<ConsentRequest> requests;

  private:
    std::mutex mutex_;
    // The wait that takes a stop_token exists on condition_variable_any and not on the plain
    // condition_variable.
    std::condition_variable_any cv_;
    bool released_ = false;
    int done_ = 0;
    int asked_ = 0;
    int stopped_ = 0;
};

// Base fixture. Its members are initialized before the constructor body runs, so the body can hand
// them to the context. A test that wants another setup changes the fakes or the context before it
// starts the agent or a session.
class World : public ::testing::Test {
  public:
    World() {
        context = std::make_shared<AgentContext>();
        context->audience = std::string(kAudience);
        context->device = std::make_shared<DeviceIdentity>(
            DeviceIdentity{b16(0xD1), b16(0x7E), std::string("Tenant"), key(0x44)});
        context->clock = clock;
        context->random = std::make_shared<SeededRandom>(7);
        context->consent = consent;
        context->journal = journal;
        context->marks = marks;
        // The store gets only the root's public key. Authorizations are signed with `cp`, which
        // becomes known through the key list queued below.
        context->trust = std::make_shared<TrustStore>(root.public_key(), source, cache);
        source->replies.push_back(key_list({cp.public_key()}, kUnixStart - 100));
    }
    // A closed stream ends every session, which stops and joins its threads.
    ~World() override {
        // Released first, so that no consent thread is still blocked when the session that joins
        // it is ended by the closed stream.
        consent->release();
        port->close();
        poll();
    }

    // Signed by the root key the store checks against. By default the list runs out after 10 days,
    // at 1,700,864,000, before the 20-day time given to its entries.
    ByteVec key_list(std::vector<crypto::Ed25519PublicKey> keys, std::uint64_t issued_at,
                     std::uint64_t not_after = kUnixStart + 10 * 86'400,
                     identity::KeyState state = identity::KeyState::Active) {
        identity::AuthzKeyList list;
        list.issued_at = issued_at;
        list.not_after = not_after;
        for (const auto& k : keys)
            list.entries.push_back(
                identity::AuthzKeyEntry::make(k.bytes(), state, kUnixStart + 20 * 86'400));
        return identity::sign_authz_key_list(list, root);
    }

    // An authorization in order for session `id`, answering `nonce`.
    identity::SessionAuthz authz_for(const proto::SessionId& id, const Nonce16& nonce,
                                     std::uint8_t authz_id = 1) {
        // Times follow the manual clock. At the start iat is 1,700,000,000, exp is 120 seconds
        // later, renew_by 600 and the reservation's time 900, so an authorization built after an
        // advance is current again.
        identity::SessionAuthz a;
        a.authz_id = b16(authz_id);
        a.session_id = id.bytes();
        a.scope = identity::AuthzScope::Host;
        a.access_type = identity::AccessType::Supervised;
        a.iat = clock->now_unix();
        a.exp = a.iat + 120;
        a.nonce_agent = nonce;
        // The operator's key is key(60), the same seed operator_context signs with by default; the
        // two have to change together.
        a.operator_ = identity::AuthzOperator{
            b16(4), key(60).public_key().bytes(),
            identity::OperatorDisplay{"Ana Souza", "ana@example.com", "Suporte Ltda"}};
        a.tenant_id = context->device->tenant_id;
        a.device = identity::AuthzDeviceHost{
            context->device->device_id,
            identity::kid_of_public_key(context->device->signing_key.public_key()), 3};
        a.permissions_max = {"keyboard", "mouse", "view"};
        a.offered_methods = {"password", "webauthn"};
        a.min_auth_method = "password";
        a.proto_ver_min = 1;
        a.operator_authz_epoch = 4;
        a.reservation = identity::Reservation{b16(8), a.iat + 900};
        a.renew_by = a.iat + 600;
        a.opaque_id = b16(10);
        a.tenant_epoch = 2;
        return a;
    }
    ByteVec sign(const identity::SessionAuthz& a, const crypto::Ed25519SigningKey* by = nullptr,
                 std::string_view audience = kAudience) {
        // Another key or audience gives a well-formed authorization that does not match what the
        // context expects. If signing fails, the test is marked failed and empty bytes are
        // returned.
        auto bytes = identity::sign_session_authz(a, by ? *by : cp, audience);
        EXPECT_TRUE(bytes.has_value());
        return bytes ? *bytes : ByteVec{};
    }

    void poll() {
        // An io_context that has run out of work is stopped, and poll would then return without
        // running anything until it is restarted.
        io.restart();
        io.poll();
    }
    // Runs the loop until `done` holds. Between rounds it sleeps in the
    // context until a handler is ready, but never long: `done` may turn on a
    // peer's own thread (a server taking the request) with nothing posted
    // here, and a long sleep would outlast the client's real time-outs.
    void run_until(const std::function<bool()>& done,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        using namespace std::chrono_literals;
        // Real time, not the manual clock: the limit guards against a hang on other threads and
        // does not move with advance.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        poll();
        while (!done()) {
            io.restart();
            const auto now = std::chrono::steady_clock::now();
            // Zero means that no handler ran in this slice of at most 5 ms. That alone is no
            // reason to give up; the loop ends early only if the context has stopped or the limit
            // has passed.
            if (io.run_one_until(std::min(deadline, now + 5ms)) == 0 &&
                (io.stopped() || now >= deadline))
                break;  // out of time, or nothing left that could post
            poll();
        }
        // Asks once more, so a condition met just as the loop gave up still passes.
        ASSERT_TRUE(done());
    }
    // Consent answers, refusals and time-outs the sessions have taken.
    int consent_outcomes() const {
        // Counts over the whole journal, across all sessions, so n in answered is a running total.
        int n = 0;
        for (const auto& l : journal->lines())
            if (l.starts_with("ConsentAccepted") || l.starts_with("ConsentRejected") ||
                l.starts_with("ConsentTimeout"))
                ++n;
        return n;
    }
    // Waits until the n-th consent outcome has reached its session.
    void answered(int n = 1) {
        run_until([&] { return consent_outcomes() >= n; });
    }
    void advance(std::chrono::nanoseconds by) {
        // The clock moves in one jump, and the poll then runs what has become ready.
        clock->advance(by);
        poll();
    }
    void push(proto::Message m) {
        port->push(F5Event{std::move(m)});
        poll();
    }
    void push_event(F5Event e) {
        port->push(std::move(e));
        poll();
    }

    void start_agent() {
        asio::co_spawn(io, agent_run(context, port),
                       [this](std::exception_ptr e, std::expected<void, AgentError> r) {
                           // Rethrown inside the handler, the exception leaves poll and fails the
                           // test that called it. While the loop runs, agent_result stays empty.
                           if (e)
                               std::rethrow_exception(e);
                           agent_result = r;
                       });
        poll();
    }

    // A session run directly, so tests can look at and set its record.
    void start_session(const proto::SessionId& id) {
        // Kept for later sessions, so that a single inbox reads the port.
        if (!inbox)
            inbox = SignalInbox::start(port, strand);
        // Destroys the session before it, whose run must have ended, because the coroutine holds a
        // reference to it.
        session = std::make_unique<Session>(context, id, std::nullopt, strand);
        asio::co_spawn(io, session_run(*session, *inbox), [this](std::exception_ptr e, bool by) {
            if (e)
                std::rethrow_exception(e);
            // Not cleared by a later start, so reset it before waiting on a second session.
            session_result = by;
        });
        poll();
    }

    // Copies in the order sent, from the start of the test and for every session, not just the
    // current one.
    template <class T>
    std::vector<T> sent_of() const {
        std::vector<T> out;
        for (const auto& m : port->sent)
            if (const auto* p = m.get_if<T>())
                out.push_back(*p);
        return out;
    }
    Nonce16 last_nonce() const {
        auto c = sent_of<proto::AuthorizationChallenge>();
        EXPECT_FALSE(c.empty());
        // The fallback avoids calling back() on an empty vector after the expectation has failed.
        return c.empty() ? Nonce16{} : c.back().nonce_agent;
    }
    // Answers the latest challenge with `a` as edited by `edit`.
    void authorize(const proto::SessionId& id,
                   const std::function<void(identity::SessionAuthz&)>& edit = {},
                   std::uint8_t authz_id = 1) {
        // The edit comes before signing, so a changed field still carries a valid signature and
        // the test reaches the checks behind it. A renewal needs a different authz_id to count as
        // a new authorization.
        auto a = authz_for(id, last_nonce(), authz_id);
        if (edit)
            edit(a);
        push(proto::Authorization{id, sign(a)});
    }
    identity::SessionContextBody last_agent_body() const {
        auto contexts = sent_of<proto::SessionContext>();
        EXPECT_FALSE(contexts.empty());
        // Parses the envelope and decodes its payload without checking the agent's signature.
        auto cose = identity::CoseSign1::parse(contexts.back().cose_sign1);
        EXPECT_TRUE(cose.has_value());
        auto body = identity::decode_session_context(cose->payload);
        EXPECT_TRUE(body.has_value());
        return *body;
    }
    // The operator's answer to the latest agent context: its payload
    // countersigned, or a body of its own when `edit` changes it.
    void operator_context(const std::function<void(identity::SessionContextBody&)>& edit = {},
                          std::uint8_t signer = 60) {
        auto contexts = sent_of<proto::SessionContext>();
        ASSERT_FALSE(contexts.empty());
        auto cose = identity::CoseSign1::parse(contexts.back().cose_sign1);
        ASSERT_TRUE(cose.has_value());
        std::expected<identity::CoseSign1, identity::ContextError> answer;
        // Without an edit the agent's exact payload bytes are countersigned. With one, the body is
        // decoded, changed and signed anew in the operator's role, so its payload can differ from
        // the agent's.
        if (edit) {
            auto body = identity::decode_session_context(cose->payload);
            ASSERT_TRUE(body.has_value());
            edit(*body);
            answer = identity::sign_session_context(*body, identity::Role::Operator, key(signer));
        } else {
            answer = identity::countersign_session_context(cose->payload, key(signer));
        }
        ASSERT_TRUE(answer.has_value());
        push(proto::SessionContext{contexts.back().session_id, proto::Role::Operator, answer->to_bytes()});
    }
    std::vector<std::string> lines() const { return journal->lines(); }
    bool has_line(std::string_view line) const {
        for (const auto& l : journal->lines())
            if (l == line)
                return true;
        return false;
    }

    // Declared first and so destroyed last, after the strand, port, inbox and session that use it.
    asio::io_context io;
    // Shared by the inbox and a directly started session, so their steps do not overlap.
    CoreStrand strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
    // Two time scales: the Instant starts at 0 for deadlines, the Unix time at kUnixStart for
    // signed times.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Instant{0}, kUnixStart);
    std::shared_ptr<MemoryJournal> journal = std::make_shared<MemoryJournal>();
    std::shared_ptr<MemoryEpochMarks> marks = std::make_shared<MemoryEpochMarks>();
    std::shared_ptr<FakeKeySource> source = std::make_shared<FakeKeySource>();
    std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();
    std::shared_ptr<FakeConsent> consent = std::make_shared<FakeConsent>();
    std::shared_ptr<ScriptedSignaling> port =
        std::make_shared<ScriptedSignaling>(io.get_executor());
    crypto::Ed25519SigningKey root = key(1);
    crypto::Ed25519SigningKey cp = key(2);
    std::shared_ptr<AgentContext> context;

    std::optional<std::expected<void, AgentError>> agent_result;
    std::shared_ptr<SignalInbox> inbox;
    std::unique_ptr<Session> session;
    std::optional<bool> session_result;
};

}  // namespace zel::agent_core::testing
