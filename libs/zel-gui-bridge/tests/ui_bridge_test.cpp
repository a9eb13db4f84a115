// The model with real threads where its locking matters: askers block on
// threads of their own, the test decides from the main thread, and waits
// on the waker, never on sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "zel/gui_bridge/ui_bridge.hpp"

namespace zel::gui_bridge {
namespace {

using namespace std::chrono_literals;
using Granted = std::optional<std::vector<std::string>>;

constexpr auto kLong = 60s;      // a prompt nobody lets time out
constexpr auto kDeadline = 20s;  // how long a test waits for a change

ConsentWire wire(std::string name, std::vector<std::string> permissions, bool unattended = false) {
    ConsentWire w;
    w.name = std::move(name);
    w.email = "e@x";
    w.company = "ACME";
    w.permissions = std::move(permissions);
    w.unattended_requested = unattended;
    return w;
}

// A model whose waker records each wake-up, and a wait on its snapshots.
struct Watched {
    std::shared_ptr<UiBridge> ui = UiBridge::create(true);
    std::mutex mutex;
    std::condition_variable cv;
    int wakes = 0;

    Watched() {
        ui->set_waker([this](const UiSnapshot&) {
            std::lock_guard lock(mutex);
            ++wakes;
            cv.notify_all();
        });
    }
    template <typename Pred>
    bool wait_for(Pred pred) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kDeadline, [&] { return pred(ui->snapshot()); });
    }
    bool wait_prompt(std::uint64_t id) {
        return wait_for([id](const UiSnapshot& s) { return s.prompt && s.prompt->id == id; });
    }
    std::future<Granted> ask(ConsentWire w, std::chrono::nanoseconds timeout = kLong) {
        return std::async(std::launch::async, [ui = ui, w = std::move(w), timeout] {
            return ui->request_consent(w, timeout);
        });
    }
};

Granted get(std::future<Granted>& f) {
    EXPECT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    return f.get();
}

TEST(GrantedPermissions, Table) {
    using V = std::vector<std::string>;
    struct Case {
        std::uint8_t code;
        V requested;
        Granted expected;
    } cases[] = {
        {0, {"mouse", "view"}, V{"mouse", "view"}},
        {0, {}, std::nullopt},
        {1, {"keyboard", "view", "mouse"}, V{"view"}},
        {1, {"keyboard"}, std::nullopt},
        {2, {"view"}, std::nullopt},
        {2, {}, std::nullopt},
        {7, {"view"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(granted_permissions(c.code, c.requested), c.expected) << int(c.code);
    }
}

TEST(UiBridge, ErrorTexts) {
    EXPECT_EQ(to_text(UiError::InvalidChoice), "decisão inválida");
    EXPECT_EQ(to_text(UiError::UnknownRequest), "pedido de acesso inexistente ou já encerrado");
    EXPECT_EQ(to_text(UiError::NothingToEnd), "nada a encerrar");
}

TEST(UiBridge, FirstRequestIsOneAndShowsItsPrompt) {
    Watched w;
    auto asker = w.ask(wire("Ana", {"view", "mouse"}, true), 1500ms + kLong);
    ASSERT_TRUE(w.wait_prompt(1));
    const ConsentPrompt p = *w.ui->snapshot().prompt;
    EXPECT_EQ(p.name, "Ana");
    EXPECT_EQ(p.company, "ACME");
    EXPECT_EQ(p.permissions, (std::vector<std::string>{"view", "mouse"}));
    EXPECT_EQ(p.timeout_secs, 61u);  // whole seconds
    EXPECT_TRUE(p.unattended);

    EXPECT_EQ(w.ui->decide(1, "Allow"), std::unexpected(UiError::InvalidChoice));
    EXPECT_EQ(w.ui->decide(1, ""), std::unexpected(UiError::InvalidChoice));
    EXPECT_EQ(w.ui->decide(2, "allow"), std::unexpected(UiError::UnknownRequest));
    EXPECT_TRUE(w.ui->decide(1, "view_only").has_value());
    EXPECT_EQ(get(asker), (std::vector<std::string>{"view"}));
    EXPECT_TRUE(w.wait_for([](const UiSnapshot& s) { return !s.prompt; }));
    EXPECT_EQ(w.ui->decide(1, "deny"), std::unexpected(UiError::UnknownRequest));
}

TEST(UiBridge, TwoRequestsInARow) {
    Watched w;
    auto first = w.ask(wire("First", {"view"}));
    ASSERT_TRUE(w.wait_prompt(1));
    auto second = w.ask(wire("Second", {"mouse"}));
    ASSERT_TRUE(w.wait_prompt(2));  // the second replaces the prompt on screen

    ASSERT_TRUE(w.ui->decide(1, "allow").has_value());
    EXPECT_EQ(get(first), (std::vector<std::string>{"view"}));
    // The first ending leaves the second on screen.
    UiSnapshot s = w.ui->snapshot();
    ASSERT_TRUE(s.prompt);
    EXPECT_EQ(s.prompt->id, 2u);
    EXPECT_EQ(s.prompt->name, "Second");

    ASSERT_TRUE(w.ui->decide(2, "deny").has_value());
    EXPECT_EQ(get(second), std::nullopt);
    ASSERT_TRUE(w.wait_for([](const UiSnapshot& s) { return !s.prompt; }));
    EXPECT_EQ(w.ui->snapshot().notice, (Notice{"consent_rejected", std::nullopt}));

    // The allowed requester goes with the next session; the denial did not replace it.
    w.ui->session_started({"view"});
    s = w.ui->snapshot();
    ASSERT_TRUE(s.session && s.session->requester);
    EXPECT_EQ(s.session->requester->name, "First");
    EXPECT_EQ(s.notice, std::nullopt);
}

TEST(UiBridge, TimeOutThenALateDecision) {
    Watched w;
    EXPECT_EQ(w.ui->request_consent(wire("Ana", {"view"}), 20ms), std::nullopt);
    const UiSnapshot s = w.ui->snapshot();
    EXPECT_FALSE(s.prompt);
    EXPECT_EQ(s.notice, (Notice{"consent_timeout", std::nullopt}));
    EXPECT_EQ(w.ui->decide(1, "deny"), std::unexpected(UiError::UnknownRequest));
    EXPECT_EQ(w.ui->decide(1, "allow"), std::unexpected(UiError::UnknownRequest));
    // The late allow did not make a requester for the next session.
    w.ui->session_started({"view"});
    EXPECT_EQ(w.ui->snapshot().session->requester, std::nullopt);
}

TEST(UiBridge, AnExpiredRequestEndsAsItsTimeOutWould) {
    Watched w;
    auto first = w.ask(wire("First", {"view"}));
    ASSERT_TRUE(w.wait_prompt(1));
    auto second = w.ask(wire("Second", {"mouse"}));
    ASSERT_TRUE(w.wait_prompt(2));
    EXPECT_EQ(w.ui->expire(2), (std::expected<void, UiError>{}));
    EXPECT_EQ(get(second), std::nullopt);
    const UiSnapshot s = w.ui->snapshot();
    EXPECT_FALSE(s.prompt);  // the first stays waiting, off screen
    EXPECT_EQ(s.notice, (Notice{"consent_timeout", std::nullopt}));
    // Once ended it cannot be decided or ended again; the other still can.
    EXPECT_EQ(w.ui->expire(2), std::unexpected(UiError::UnknownRequest));
    EXPECT_EQ(w.ui->decide(2, "allow"), std::unexpected(UiError::UnknownRequest));
    EXPECT_EQ(w.ui->decide(1, "allow"), (std::expected<void, UiError>{}));
    EXPECT_EQ(get(first), Granted(std::vector<std::string>{"view"}));
    EXPECT_EQ(w.ui->expire(1), std::unexpected(UiError::UnknownRequest));
}

TEST(UiBridge, RefuseWithThreeWaiters) {
    Watched w;
    std::vector<std::future<Granted>> askers;
    for (int i = 1; i <= 3; ++i) {
        askers.push_back(w.ask(wire("A" + std::to_string(i), {"view"})));
        ASSERT_TRUE(w.wait_prompt(static_cast<std::uint64_t>(i)));
    }
    w.ui->refuse_pending();
    for (auto& a : askers) {
        EXPECT_EQ(get(a), std::nullopt);
    }
    ASSERT_TRUE(w.wait_for([](const UiSnapshot& s) { return !s.prompt; }));
    EXPECT_EQ(w.ui->snapshot().notice, std::nullopt);  // no notice for a refusal
    for (std::uint64_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(w.ui->decide(id, "allow"), std::unexpected(UiError::UnknownRequest));
    }
    // Ids only grow.
    auto next = w.ask(wire("B", {"view"}));
    ASSERT_TRUE(w.wait_prompt(4));
    w.ui->refuse_pending();
    EXPECT_EQ(get(next), std::nullopt);
}

TEST(UiBridge, EndSessionWithoutAHandlerRefusesNothing) {
    Watched w;
    auto asker = w.ask(wire("Ana", {"view"}));
    ASSERT_TRUE(w.wait_prompt(1));
    EXPECT_EQ(w.ui->request_end_session(), std::unexpected(UiError::NothingToEnd));
    ASSERT_TRUE(w.ui->decide(1, "allow").has_value());  // still waiting
    EXPECT_EQ(get(asker), (std::vector<std::string>{"view"}));
}

TEST(UiBridge, EndSessionRefusesThenRunsTheHandlerWithNoLockHeld) {
    Watched w;
    auto asker = w.ask(wire("Ana", {"view"}));
    ASSERT_TRUE(w.wait_prompt(1));
    std::atomic<int> calls = 0;
    // The handler calls back into the model: a lock held around it would deadlock.
    w.ui->set_end_session_handler([&] {
        ++calls;
        w.ui->set_end_session_handler([&] { calls += 10; });
        (void)w.ui->snapshot();
        w.ui->session_ended();
    });
    auto ended = std::async(std::launch::async, [&] { return w.ui->request_end_session(); });
    ASSERT_EQ(ended.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(ended.get().has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(get(asker), std::nullopt);
    EXPECT_TRUE(w.ui->request_end_session().has_value());
    EXPECT_EQ(calls, 11);  // the replaced handler
}

TEST(UiBridge, WakerIsCalledOnceOnSetAndOutsideTheLocks) {
    auto ui = UiBridge::create(true);
    ui->set_host_status(HostStatus{"PC", std::nullopt, std::nullopt, true, true});  // no waker yet
    std::vector<UiSnapshot> seen;
    ui->set_waker([&](const UiSnapshot& s) {
        seen.push_back(s);
        // Calling back in proves no lock is held around the waker.
        EXPECT_EQ(ui->snapshot(), s);
    });
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].host);
    EXPECT_EQ(seen[0].host->device_name, "PC");
    EXPECT_TRUE(seen[0].host_mode);
    ui->set_end_session_handler([] {});
    EXPECT_EQ(seen.size(), 1u);  // installing a handler does not notify

    int replaced = 0;
    ui->set_waker([&](const UiSnapshot&) { ++replaced; });
    EXPECT_EQ(replaced, 1);
    ui->session_started({});
    EXPECT_EQ(replaced, 2);
    EXPECT_EQ(seen.size(), 1u);  // the old waker is gone
}

TEST(UiBridge, SessionsAndTheirRequester) {
    Watched w;
    // Ended without a session: no notice, but the requester is forgotten.
    auto asker = w.ask(wire("Ana", {"view"}));
    ASSERT_TRUE(w.wait_prompt(1));
    ASSERT_TRUE(w.ui->decide(1, "allow").has_value());
    EXPECT_TRUE(get(asker));
    w.ui->set_notice("pake_ok", std::nullopt);
    w.ui->session_ended();
    EXPECT_EQ(w.ui->snapshot().notice, (Notice{"pake_ok", std::nullopt}));
    w.ui->session_started({"view"});
    EXPECT_EQ(w.ui->snapshot().session->requester, std::nullopt);
    w.ui->session_ended();
    EXPECT_EQ(w.ui->snapshot().notice, (Notice{"session_ended", std::nullopt}));

    // Allowed, then started: that requester is shown; ended: the next is anonymous.
    auto again = w.ask(wire("Bia", {"view", "mouse"}));
    ASSERT_TRUE(w.wait_prompt(2));
    EXPECT_EQ(w.ui->snapshot().notice, std::nullopt);  // a new prompt clears it
    ASSERT_TRUE(w.ui->decide(2, "allow").has_value());
    EXPECT_TRUE(get(again));
    w.ui->session_started({"view", "mouse"});
    UiSnapshot s = w.ui->snapshot();
    EXPECT_EQ(s.session, (SessionInfo{{"view", "mouse"}, Requester{"Bia", "e@x", "ACME"}}));
    w.ui->session_ended();
    w.ui->session_started({"view"});
    EXPECT_EQ(w.ui->snapshot().session->requester, std::nullopt);
}

TEST(UiBridge, FinishClosesEveryWaitWithoutTheTimeoutNotice) {
    auto ui = UiBridge::create(false);
    std::vector<std::future<Granted>> askers;
    std::mutex m;
    std::condition_variable cv;
    ui->set_waker([&](const UiSnapshot&) {
        std::lock_guard lock(m);
        cv.notify_all();
    });
    for (int i = 1; i <= 2; ++i) {
        askers.push_back(std::async(
            std::launch::async, [ui] { return ui->request_consent(wire("A", {"view"}), kLong); }));
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] {
            const auto s = ui->snapshot();
            return s.prompt && s.prompt->id == static_cast<std::uint64_t>(i);
        }));
    }
    ui->set_offer("abc def", "1234", 10);
    ui->session_started({"view"});
    ui->set_finish("revoked", "E1");
    for (auto& a : askers) {
        ASSERT_EQ(a.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(a.get(), std::nullopt);
    }
    const UiSnapshot s = ui->snapshot();
    EXPECT_EQ(s.finish, (FinishInfo{"revoked", "E1"}));
    EXPECT_FALSE(s.offer || s.prompt || s.session);
    EXPECT_EQ(s.notice, std::nullopt);
    EXPECT_FALSE(s.host_mode);
    EXPECT_EQ(ui->decide(1, "allow"), std::unexpected(UiError::UnknownRequest));
}

TEST(UiBridge, AStopRequestEndsTheWait) {
    Watched w;
    std::stop_source stop;
    auto asker = std::async(std::launch::async, [&] {
        return w.ui->request_consent(wire("Ana", {"view"}), kLong, stop.get_token());
    });
    ASSERT_TRUE(w.wait_prompt(1));
    stop.request_stop();
    EXPECT_EQ(get(asker), std::nullopt);
    EXPECT_FALSE(w.ui->snapshot().prompt);
    EXPECT_EQ(w.ui->decide(1, "allow"), std::unexpected(UiError::UnknownRequest));
}

TEST(UiBridge, OfferTexts) {
    EXPECT_EQ(offer_id_text("ab c\u00A0def\tg\u3000h"), "abc def gh");
    EXPECT_EQ(offer_id_text("áéíóú"), "áéí óú");
    EXPECT_EQ(offer_id_text("  "), "");
    EXPECT_EQ(offer_code_text("12-34 5678 90"), "1234 5678 90");
    EXPECT_EQ(offer_code_text("١٢٣4"), "4");  // ASCII digits only
    auto ui = UiBridge::create(false);
    ui->set_offer("123456789", "0123456789", 15);
    EXPECT_EQ(ui->snapshot().offer, (OfferInfo{"123 456 789", "0123 4567 89", 15}));
}

// Many askers, deciders, refusers and readers at once; the waker reads the
// model too. Every asker returns, with the answer its own id was given.
TEST(UiBridge, ConcurrentAskersAndDeciders) {
    auto ui = UiBridge::create(true);
    std::atomic<int> wakes = 0;
    ui->set_waker([&](const UiSnapshot&) {
        (void)ui->snapshot();
        ++wakes;
    });
    constexpr int kAskers = 24;
    std::atomic<int> answered = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAskers; ++i) {
        threads.emplace_back([&, i] {
            const auto r =
                ui->request_consent(wire("A", {"view", "mouse"}), i % 6 == 0 ? 1ms : kLong);
            if (r) {
                EXPECT_EQ(*r, (std::vector<std::string>{"view", "mouse"}));
            }
            ++answered;
        });
    }
    std::jthread decider([&](std::stop_token st) {
        while (!st.stop_requested() && answered < kAskers) {
            for (std::uint64_t id = 1; id <= kAskers; ++id) {
                (void)ui->decide(id, id % 2 ? "allow" : "deny");
            }
            std::this_thread::yield();
        }
    });
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (answered < kAskers && std::chrono::steady_clock::now() < until) {
        ui->refuse_pending();
        std::this_thread::yield();
    }
    EXPECT_EQ(answered, kAskers);
    decider.request_stop();
    threads.clear();
    EXPECT_FALSE(ui->snapshot().prompt);
    EXPECT_GT(wakes, kAskers);
}

}  // namespace
}  // namespace zel::gui_bridge
