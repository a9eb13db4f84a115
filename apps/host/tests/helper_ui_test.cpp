// The helper's adapters over the interface model: the service's status and
// its loss as the windows see them, and a consent question nobody answers.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gui/helper_ui.hpp"

namespace kesto::host::gui {
namespace {

using namespace std::chrono_literals;
using zel::gui_bridge::HostStatus;
using zel::gui_bridge::UiBridge;
using zel::ipc::StatusWire;

// Only the session varies between the tests: nullopt is a status with no session running, a list
// is a running session with those permissions.
StatusWire status(std::optional<std::vector<std::string>> session) {
    return StatusWire{"PC-01", "ACME", "dev-1", true, std::move(session)};
}

TEST(HelperUi, StatusesStartAndEndTheShownSessionOnly) {
    auto model = UiBridge::create(true);
    HelperUi ui(model);
    struct Step {
        std::optional<std::vector<std::string>> wire_session;
        std::optional<std::vector<std::string>> shown;
    };
    // The rows run in order against one model, so each result builds on the row before. Row three
    // sends view and mouse while a session with view is already shown, and the shown list stays
    // view; only a status without a session clears it.
    const Step steps[] = {
        {std::nullopt, std::nullopt},  // only the host status
        {std::vector<std::string>{"view"}, std::vector<std::string>{"view"}},
        {std::vector<std::string>{"view", "mouse"}, std::vector<std::string>{"view"}},  // kept
        {std::nullopt, std::nullopt},
    };
    for (const auto& step : steps) {
        ui.apply_status(status(step.wire_session));
        const auto snap = model->snapshot();
        ASSERT_TRUE(snap.host);
        // The last flag has no counterpart in the wire status: it is true once a status has been
        // applied and false after service_lost.
        EXPECT_EQ(*snap.host, (HostStatus{"PC-01", "ACME", "dev-1", true, true}));
        EXPECT_EQ(snap.session ? std::optional(snap.session->permissions) : std::nullopt,
                  step.shown);
    }
}

TEST(HelperUi, ServiceLostShowsOfflineEndsTheSessionAndRefusesPrompts) {
    // Before any status: an empty host.
    {
        auto model = UiBridge::create(true);
        // The adapter is a temporary, gone before the snapshot is read; what it reported lives in
        // the shared model.
        HelperUi(model).service_lost();
        EXPECT_EQ(model->snapshot().host,
                  (HostStatus{"", std::nullopt, std::nullopt, false, false}));
    }
    auto model = UiBridge::create(true);
    HelperUi ui(model);
    ui.apply_status(status(std::vector<std::string>{"view"}));
    HelperConsentUi consent(model);
    // ask blocks until the question is settled, so it needs its own thread. Its stop token is
    // empty and can never fire, which leaves service_lost to end the wait.
    auto asked = std::async(std::launch::async, [&] {
        return consent.ask(zel::ipc::ConsentWire{{}, "Ana", "a@b.c", "X", {"view"}, false}, {});
    });
    // The question must be open before the service is lost, or the test would not show that a
    // waiting question is released.
    while (!model->snapshot().prompt)
        std::this_thread::yield();
    ui.service_lost();
    // The 30 s limit is shorter than the default 60 s question timeout, so an answer within it
    // cannot come from expiry.
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(asked.get(), std::nullopt);
    const auto snap = model->snapshot();
    // The names from the last status survive the loss; only the two flags drop to false.
    EXPECT_EQ(snap.host, (HostStatus{"PC-01", "ACME", "dev-1", false, false}));
    EXPECT_FALSE(snap.session);

    // The end-session handler goes to the model.
    int ended = 0;
    // The handler is set through the adapter and fired through the model. The plain int is read
    // straight after the request, so the call has to happen on this thread before
    // request_end_session returns.
    ui.set_end_session_handler([&] { ++ended; });
    EXPECT_TRUE(model->request_end_session());
    EXPECT_EQ(ended, 1);
}

TEST(HelperConsentUi, AQuestionNobodyAnswersIsRefusedAtItsTimeoutOrStop) {
    auto model = UiBridge::create(true);
    HelperConsentUi short_wait(model, 50ms);
    EXPECT_EQ(short_wait.ask(zel::ipc::ConsentWire{{}, "Ana", "", "", {"view"}, false}, {}),
              std::nullopt);
    // An expired question is also withdrawn from the model, so no window keeps offering it.
    EXPECT_EQ(model->snapshot().prompt, std::nullopt);

    HelperConsentUi full(model);
    // The stop source and the adapter are declared before the future, whose destructor waits for
    // the thread that uses both by reference.
    std::stop_source stop;
    auto asked = std::async(std::launch::async, [&] {
        return full.ask(zel::ipc::ConsentWire{{}, "Ana", "", "", {"view"}, false},
                        stop.get_token());
    });
    while (!model->snapshot().prompt)
        std::this_thread::yield();
    // Without an explicit timeout the prompt carries 60 seconds, so the quick end below is due to
    // the stop request.
    EXPECT_EQ(model->snapshot().prompt->timeout_secs, 60u);
    stop.request_stop();
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(asked.get(), std::nullopt);
}

TEST(HelperConsentUi, AFloodOfQuestionsIsRefusedBeyondTheOpenOnes) {
    auto model = UiBridge::create(true);
    HelperConsentUi consent(model);
    std::stop_source stop;
    std::vector<std::future<std::optional<std::vector<std::string>>>> open;
    for (int i = 0; i < kMaxOpenQuestions; ++i)
        open.push_back(std::async(std::launch::async, [&] {
            return consent.ask(zel::ipc::ConsentWire{{}, "Ana", "", "", {"view"}, false},
                               stop.get_token());
        }));
    // Ids start at 1 in a new model, so a prompt with id kMaxOpenQuestions means that every thread
    // has its question open. Starting the flood earlier could let an "Eve" question take a free
    // place.
    while (true) {
        const auto p = model->snapshot().prompt;
        if (p && p->id == static_cast<std::uint64_t>(kMaxOpenQuestions))
            break;
        std::this_thread::yield();
    }
    // Past the cap: refused at once, nothing shown.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(consent.ask(zel::ipc::ConsentWire{{}, "Eve", "", "", {"view"}, false}, {}),
                  std::nullopt);
    EXPECT_EQ(model->snapshot().prompt->name, "Ana");
    // One call has to release all the waiting threads, including those whose question is not the
    // one in the snapshot.
    model->refuse_pending();
    for (auto& f : open)
        EXPECT_EQ(f.get(), std::nullopt);
    // Room again once they are answered.
    EXPECT_EQ(HelperConsentUi(model, 1ms)
                  .ask(zel::ipc::ConsentWire{{}, "Ana", "", "", {"view"}, false}, {}),
              std::nullopt);
    // A refusal at the cap and an expiry both return nullopt; the notice proves that this question
    // was admitted and ran out its 1 ms.
    EXPECT_EQ(model->snapshot().notice->key, "consent_timeout");
}

}  // namespace
}  // namespace kesto::host::gui
