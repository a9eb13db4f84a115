// The window logic over a recording window layer, the real model and
// painter, a measurer with round numbers and a clock the test moves: the
// command table, close rules, tray events, first placement, DPI changes,
// the countdown and its single refusal, attention once per prompt, and the
// indicator only during a session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fake_measurer.hpp"
#include "zel/gui_bridge/win32/painted_content.hpp"
#include "zel/gui_bridge/win32/ui_windows.hpp"
#include "zel/platform/fakes/fake_ui_platform.hpp"

namespace zel::gui_bridge {
namespace {

using namespace std::chrono_literals;
using platform::fakes::FakeUiPlatform;
namespace ev = platform::ui_event;
using Granted = std::optional<std::vector<std::string>>;

ConsentWire wire(std::vector<std::string> permissions = {"view", "mouse"}) {
    ConsentWire w;
    w.name = "Ana Lima";
    w.email = "ana@example.com";
    w.company = "Suporte X";
    w.permissions = std::move(permissions);
    return w;
}

class Windows : public ::testing::Test {
  public:
    void SetUp() override { open(true); }
    void TearDown() override {
        if (model)
            model->refuse_pending();
        for (auto& a : asks)
            a.wait();
    }

    void open(bool tray_enabled) {
        model = UiBridge::create(tray_enabled);
        UiWindowsDeps deps{&fake, &measurer, make_painted_content, [this] { return now; }};
        auto made = UiWindows::create(std::move(deps), model, tray_enabled);
        ASSERT_TRUE(made) << made.error();
        windows = std::move(*made);
        pump();
    }
    // Delivers what the model posted, as the loop would.
    void pump() {
        for (auto p : fake.take_posted())
            windows->dispatch(ev::Posted{p});
    }
    // Asks on a thread of its own and waits until the prompt is shown.
    std::shared_future<Granted> ask(ConsentWire w = wire(), std::chrono::seconds timeout = 60s) {
        const auto before = model->snapshot().prompt;
        auto f = std::async(std::launch::async, [this, w = std::move(w), timeout] {
                     return model->request_consent(w, timeout);
                 }).share();
        asks.push_back(f);
        // Shown once the refresh has armed a countdown for the new prompt.
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            pump();
            const auto prompt = model->snapshot().prompt;
            if (prompt && prompt != before && windows->countdown() &&
                windows->countdown()->prompt_id == prompt->id)
                break;
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the prompt was not shown";
                break;
            }
            std::this_thread::yield();
        }
        return f;
    }
    static Granted answer(const std::shared_future<Granted>& f) {
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
        return f.get();
    }
    void key(platform::UiKey k, platform::UiWindow w = 0) {
        windows->dispatch(ev::Key{w ? w : main(), k, true});
        pump();
    }
    void click(platform::UiWindow w, std::uint32_t id) {
        const View& view = w == main() ? *windows->main_view() : *windows->indicator_view();
        for (const auto& b : view.buttons)
            if (b.id == id) {
                const std::int32_t x = (b.rect.left + b.rect.right) / 2;
                const std::int32_t y = (b.rect.top + b.rect.bottom) / 2;
                windows->dispatch(ev::Mouse{w, platform::UiMouseButton::Left, true, x, y});
                windows->dispatch(ev::Mouse{w, platform::UiMouseButton::Left, false, x, y});
                pump();
                return;
            }
        ADD_FAILURE() << "no button " << id;
    }
    void tick(std::chrono::steady_clock::duration by) {
        now += by;
        windows->dispatch(ev::Timer{kCountdownTimer});
        pump();
    }
    platform::UiWindow main() const { return windows->main_window(); }
    platform::UiWindow indicator() const { return windows->indicator_window(); }
    FakeUiPlatform::Window& win(platform::UiWindow w) { return fake.windows.at(w); }

    FakeUiPlatform fake;
    testing::FakeMeasurer measurer;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::shared_ptr<UiBridge> model;
    std::unique_ptr<UiWindows> windows;
    std::vector<std::shared_future<Granted>> asks;
};

TEST_F(Windows, StartHiddenWithTheHostViewTheTrayIconAndTheLanguage) {
    EXPECT_FALSE(win(main()).visible);
    EXPECT_FALSE(win(indicator()).visible);
    EXPECT_EQ(win(main()).spec.class_name, "KestoMain");
    EXPECT_EQ(win(indicator()).spec.class_name, "KestoIndicator");
    ASSERT_TRUE(windows->main_view());
    EXPECT_EQ(windows->main_view()->title, "KESTO");
    EXPECT_EQ(win(main()).rect.width(), 440);
    EXPECT_EQ(win(main()).rect.height(), windows->main_view()->height);
    EXPECT_TRUE(windows->tray_added());
    EXPECT_EQ(fake.tray_tip, "KESTO");
    EXPECT_EQ(windows->language(), Language::Portuguese);

    // A second refresh with the same state builds nothing again.
    const int presents = win(main()).presents;
    model->set_host_status({});
    model->set_host_status({});
    pump();
    EXPECT_EQ(win(main()).presents, presents + 1);
}

TEST_F(Windows, CreationFailuresAndTheLanguageRule) {
    for (const auto& [kind, text] : {std::pair{"main", "janela principal: Acesso negado."},
                                     std::pair{"indicator", "indicador: Acesso negado."}}) {
        FakeUiPlatform failing;
        failing.fail_create_kind = kind;
        auto m = UiBridge::create(true);
        auto made = UiWindows::create({&failing, &measurer, make_painted_content, {}}, m, true);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), text);
    }
    const std::pair<std::uint16_t, Language> langs[] = {
        {0x0409, Language::English}, {0x0809, Language::English},    {0x0C0A, Language::Spanish},
        {0x080A, Language::Spanish}, {0x0416, Language::Portuguese}, {0x0407, Language::Portuguese},
        {0, Language::Portuguese}};
    for (const auto& [id, language] : langs)
        EXPECT_EQ(ui_language(id), language) << id;
}

TEST_F(Windows, CommandsAndDialogKeysDecideTheShownPrompt) {
    struct Case {
        const char* what;
        std::function<void(Windows&)> act;
        Granted granted;
    };
    const Case cases[] = {
        {"deny button", [](Windows& t) { t.click(t.main(), kCmdRefuse); }, std::nullopt},
        {"allow button", [](Windows& t) { t.click(t.main(), kCmdAllow); },
         std::vector<std::string>{"view", "mouse"}},
        {"Enter on the focused refuse", [](Windows& t) { t.key(platform::UiKey::Enter); },
         std::nullopt},
        {"Tab then Enter on allow",
         [](Windows& t) {
             t.key(platform::UiKey::Tab);
             t.key(platform::UiKey::Enter);
         },
         std::vector<std::string>{"view", "mouse"}},
        {"Space up on the focused button",
         [](Windows& t) {
             t.windows->dispatch(ev::Key{t.main(), platform::UiKey::Space, false});
             t.pump();
         },
         std::nullopt},
        {"Escape", [](Windows& t) { t.key(platform::UiKey::Escape); }, std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = ask();
        ASSERT_TRUE(windows->countdown()) << c.what;
        c.act(*this);
        EXPECT_EQ(answer(f), c.granted) << c.what;
        pump();
        EXPECT_FALSE(windows->countdown()) << c.what;
        EXPECT_EQ(windows->main_view()->title, "KESTO") << c.what;
    }
}

TEST_F(Windows, WithoutAPromptKeysAndButtonsDecideNothing) {
    // Host view: Enter has no focused button, Escape no prompt.
    key(platform::UiKey::Enter);
    key(platform::UiKey::Escape);
    windows->dispatch(ev::Posted{platform::UiPosted::Refresh});
    EXPECT_FALSE(windows->closed());
    // A prompt whose countdown is gone (refused elsewhere) is not decided
    // again by a late click.
    auto f = ask();
    model->refuse_pending();
    EXPECT_EQ(answer(f), std::nullopt);
    pump();
    EXPECT_FALSE(windows->countdown());
}

TEST_F(Windows, CloseRulesTrayEventsAndTheMenu) {
    int ended = 0;
    model->set_end_session_handler([&] { ++ended; });

    // Closing the main window refuses pending prompts and hides it.
    auto f = ask();
    EXPECT_TRUE(win(main()).visible);
    windows->dispatch(ev::CloseRequested{main()});
    EXPECT_EQ(answer(f), std::nullopt);
    EXPECT_FALSE(win(main()).visible);
    EXPECT_FALSE(windows->closed());

    // Closing the indicator ends the session, as its button does.
    model->session_started({"view"});
    pump();
    windows->dispatch(ev::CloseRequested{indicator()});
    click(indicator(), kCmdEndSession);
    windows->join_end_session_threads();
    EXPECT_EQ(ended, 2);

    // Tray: a left click and the menu's item show the main window.
    windows->dispatch(ev::TrayClick{platform::UiMouseButton::Left});
    EXPECT_TRUE(win(main()).visible);
    fake.show(main(), platform::UiShow::Hide);
    windows->dispatch(ev::TrayClick{platform::UiMouseButton::Right});
    ASSERT_EQ(fake.menus, 1);
    ASSERT_EQ(fake.menu_items.size(), 1u);
    EXPECT_EQ(fake.menu_items[0].id, kCmdTrayOpen);
    windows->dispatch(ev::MenuChosen{kCmdTrayOpen});
    EXPECT_TRUE(win(main()).visible);

    // WM_APP+2 destroys the main window: the tray icon goes, the loop ends.
    windows->dispatch(ev::Posted{platform::UiPosted::Close});
    EXPECT_TRUE(win(main()).destroyed);
    EXPECT_TRUE(windows->closed());
    EXPECT_EQ(fake.tray_deletes, 1);
    EXPECT_TRUE(windows->run());
}

TEST_F(Windows, TheTrayIconIsAddedAgainWhenAHostAppears) {
    FakeUiPlatform no_host;
    no_host.tray_host = false;
    auto m = UiBridge::create(true);
    auto made = UiWindows::create({&no_host, &measurer, make_painted_content, {}}, m, true);
    ASSERT_TRUE(made);
    EXPECT_FALSE((*made)->tray_added());
    no_host.tray_host = true;
    (*made)->dispatch(ev::TrayHostAppeared{});
    EXPECT_TRUE((*made)->tray_added());
    EXPECT_EQ(no_host.tray_adds, 2);
    (*made)->dispatch(ev::Posted{platform::UiPosted::Close});
    EXPECT_EQ(no_host.tray_deletes, 1);

    // Never added: nothing to delete.
    FakeUiPlatform none;
    none.tray_host = false;
    auto m2 = UiBridge::create(true);
    auto made2 = UiWindows::create({&none, &measurer, make_painted_content, {}}, m2, true);
    ASSERT_TRUE(made2);
    (*made2)->dispatch(ev::Posted{platform::UiPosted::Close});
    EXPECT_EQ(none.tray_deletes, 0);
}

TEST_F(Windows, TheMainWindowIsCentredOnTheWorkAreaTheFirstTimeOnly) {
    fake.work = {0, 40, 1920, 1080};
    windows->show_main_window();
    const auto& r = win(main()).rect;
    EXPECT_EQ(r.left, (1920 - 440) / 2);
    EXPECT_EQ(r.top, 40 + (1040 - r.height()) / 2);
    fake.move(main(), 5, 5);
    windows->show_main_window();
    EXPECT_EQ(win(main()).rect.left, 5);
}

TEST_F(Windows, AConsentWithManyPermissionsStaysInsideTheWorkArea) {
    struct Case {
        platform::UiRect work;
        std::uint32_t dpi;
    };
    // More names than the tightest layout shows on these work areas.
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i)
        many.push_back(i % 2 == 0 ? "keyboard" : fmt::format("extra-{}", i));
    for (const Case c : {Case{{0, 40, 1920, 800}, 96}, Case{{0, 0, 1366, 728}, 96},
                         Case{{100, 300, 2020, 1380}, 144}}) {
        SCOPED_TRACE(fmt::format("work {}x{}+{}+{} at {} dpi", c.work.width(), c.work.height(),
                                 c.work.left, c.work.top, c.dpi));
        fake.work = c.work;
        win(main()).dpi = c.dpi;
        windows->show_main_window();  // placed while it shows the short host view
        auto f = ask(wire(many));
        const auto& r = win(main()).rect;
        EXPECT_GE(r.top, c.work.top);
        EXPECT_LE(r.bottom, c.work.bottom);
        const View& view = *windows->main_view();
        EXPECT_EQ(r.height(), view.height);
        ASSERT_EQ(view.buttons.size(), 2u);
        for (const auto& b : view.buttons) {
            EXPECT_GE(b.rect.top, 0);
            EXPECT_LE(b.rect.bottom, r.height());
        }
        // "keyboard" named a hundred times shows once, and the rest is counted.
        std::vector<std::string> chips;
        for (const auto& t : view.texts)
            if (t.centred)
                chips.push_back(t.text);
        EXPECT_EQ(std::count(chips.begin(), chips.end(), "Teclado"), 1);
        ASSERT_FALSE(chips.empty());
        EXPECT_TRUE(chips.back().starts_with("+")) << chips.back();

        // The allow button answers with every requested name.
        click(main(), kCmdAllow);
        EXPECT_EQ(answer(f), Granted(many));
    }
}

TEST_F(Windows, AQuestionWhoseActingNamesCannotShowEndsUnofferedAsATimeout) {
    // Work areas where even the names the host acts on, with the buttons,
    // cannot show: the question is answered as one left unanswered, and the
    // window never offers it.
    struct Case {
        platform::UiRect work;
        std::uint32_t dpi;
    };
    std::vector<std::string> names{"clipboard", "files", "keyboard", "mouse", "view"};
    for (int i = 0; i < 60; ++i)
        names.push_back(fmt::format("a{:02}", i));
    std::sort(names.begin(), names.end());
    for (const Case c : {Case{{0, 0, 1920, 300}, 96}, Case{{0, 0, 3840, 700}, 192}}) {
        SCOPED_TRACE(fmt::format("{} lines at {} dpi", c.work.height(), c.dpi));
        fake.work = c.work;
        win(main()).dpi = c.dpi;
        const int flashes = win(main()).flashes;
        auto f = std::async(std::launch::async, [this, w = wire(names)] {
                     return model->request_consent(w, 60s);
                 }).share();
        asks.push_back(f);
        bool offered = false;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (f.wait_for(0s) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until) {
            pump();
            offered = offered || win(main()).title != "KESTO";
            std::this_thread::yield();
        }
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready) << "the question stayed open";
        EXPECT_EQ(f.get(), std::nullopt);
        pump();
        EXPECT_FALSE(offered);
        const UiSnapshot snap = model->snapshot();
        EXPECT_FALSE(snap.prompt);
        EXPECT_EQ(snap.notice, (Notice{"consent_timeout", std::nullopt}));
        EXPECT_EQ(windows->main_view()->title, "KESTO");
        EXPECT_TRUE(windows->main_view()->buttons.empty());
        EXPECT_FALSE(win(main()).visible);
        EXPECT_FALSE(win(main()).topmost);
        EXPECT_EQ(win(main()).flashes, flashes);
        EXPECT_FALSE(windows->countdown());
        EXPECT_FALSE(fake.timers.contains(kCountdownTimer));
    }

    // The same question where it fits is offered, the acting names first.
    fake.work = {0, 0, 1920, 1040};
    win(main()).dpi = 96;
    auto f = ask(wire(names));
    const View& view = *windows->main_view();
    ASSERT_EQ(view.buttons.size(), 2u);
    std::vector<std::string> chips;
    for (const auto& t : view.texts)
        if (t.centred)
            chips.push_back(t.text);
    ASSERT_GE(chips.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(chips.begin(), chips.begin() + 5),
              (std::vector<std::string>{"Área de transferência", "Arquivos", "Teclado", "Mouse",
                                        "Ver a tela"}));
    click(main(), kCmdAllow);
    EXPECT_EQ(answer(f), Granted(names));
}

TEST_F(Windows, ADpiChangeMovesTheWindowAndRebuildsItAtTheNewDpi) {
    const int presents = win(main()).presents;
    win(main()).dpi = 144;
    windows->dispatch(ev::DpiChanged{main(), 144, {10, 20, 670, 920}});
    EXPECT_EQ(win(main()).rect.left, 10);
    EXPECT_EQ(win(main()).rect.width(), 660);  // 440 units at 144 dpi
    EXPECT_EQ(win(main()).presents, presents + 1);
    EXPECT_EQ(windows->main_view()->height, win(main()).rect.height());

    // A DPI of 0 counts as 96.
    win(main()).dpi = 0;
    windows->dispatch(ev::DpiChanged{main(), 0, {0, 0, 440, 600}});
    EXPECT_EQ(win(main()).rect.width(), 440);
}

TEST_F(Windows, TheCountdownShowsCeilingSecondsAndRefusesOnceAtExpiry) {
    const std::pair<std::chrono::steady_clock::duration, std::uint64_t> rounding[] = {
        {2100ms, 3}, {2s, 2}, {1ns, 1}, {0s, 0}, {-5s, 0}, {60s, 60}};
    for (const auto& [left, shown] : rounding)
        EXPECT_EQ(countdown_seconds(left), shown);

    auto f = ask(wire(), 10s);
    ASSERT_TRUE(windows->countdown());
    EXPECT_EQ(windows->countdown()->deadline, now + 10s);
    EXPECT_EQ(fake.timers.at(kCountdownTimer), 250ms);
    EXPECT_EQ(windows->countdown_text(), "Sem resposta em 10 s, o acesso é recusado.");

    tick(7900ms);  // 2.1 s left
    EXPECT_EQ(windows->countdown_text(), "Sem resposta em 3 s, o acesso é recusado.");
    // Refreshes of the same prompt keep the deadline.
    model->set_host_status({});
    pump();
    EXPECT_EQ(windows->countdown()->deadline, now + 2100ms);

    // At the deadline: 0, and one refusal. Read before the refresh that the
    // asking thread posts once it has the refusal, which may come first.
    now += 2100ms;
    windows->dispatch(ev::Timer{kCountdownTimer});
    EXPECT_EQ(windows->countdown_text(), "Sem resposta em 0 s, o acesso é recusado.");
    EXPECT_EQ(answer(f), std::nullopt);
    pump();
    EXPECT_FALSE(windows->countdown());
    EXPECT_FALSE(fake.timers.contains(kCountdownTimer));
}

TEST_F(Windows, ExpiryActsOnceAndLateDecisionsAreQuiet) {
    auto f = ask();
    // The countdown fires at its deadline on the test's clock, long before
    // the asker's own time-out on the real one.
    tick(60s);
    EXPECT_EQ(answer(f), std::nullopt);
    // Later ticks and a late click change nothing and do not fail.
    tick(250ms);
    tick(250ms);
    pump();
    EXPECT_EQ(windows->main_view()->title, "KESTO");
}

TEST_F(Windows, AttentionAndFlashOncePerPrompt) {
    auto first = ask();
    EXPECT_TRUE(win(main()).visible);
    EXPECT_TRUE(win(main()).topmost);
    EXPECT_EQ(win(main()).flashes, 1);
    const auto id1 = windows->attention();
    ASSERT_TRUE(id1);
    model->set_host_status({});
    pump();
    EXPECT_EQ(win(main()).flashes, 1);

    // A second prompt replaces the first: new countdown, raised again.
    now += 30s;
    auto second = ask();
    EXPECT_NE(windows->attention(), id1);
    EXPECT_EQ(win(main()).flashes, 2);
    EXPECT_EQ(windows->countdown()->deadline, now + 60s);

    model->refuse_pending();
    EXPECT_EQ(answer(first), std::nullopt);
    EXPECT_EQ(answer(second), std::nullopt);
    pump();
    EXPECT_FALSE(windows->attention());
    EXPECT_FALSE(win(main()).topmost);
    EXPECT_TRUE(win(main()).visible);  // host mode keeps its visibility
}

TEST_F(Windows, TheIndicatorShowsOnlyDuringASessionPlacedOnce) {
    EXPECT_FALSE(win(indicator()).visible);
    model->session_started({"view", "mouse"});
    pump();
    EXPECT_TRUE(win(indicator()).visible);
    EXPECT_TRUE(win(indicator()).topmost);
    EXPECT_FALSE(win(main()).visible);  // an ended or running session does not show it
    EXPECT_EQ(win(indicator()).rect.left, (1920 - 400) / 2);
    EXPECT_EQ(win(indicator()).rect.top, 12);
    EXPECT_EQ(win(indicator()).title, "KESTO — Sessão em andamento");

    // A prompt during the session keeps the banner.
    auto f = ask();
    EXPECT_TRUE(win(indicator()).visible);
    model->refuse_pending();
    EXPECT_EQ(answer(f), std::nullopt);

    model->session_ended();
    pump();
    EXPECT_FALSE(win(indicator()).visible);

    // Dragged elsewhere, it stays there for the next session.
    fake.move(indicator(), 100, 300);
    model->session_started({"view"});
    pump();
    EXPECT_TRUE(win(indicator()).visible);
    EXPECT_EQ(win(indicator()).rect.left, 100);

    // A press on its body (not on the button) drags it.
    windows->dispatch(ev::Mouse{indicator(), platform::UiMouseButton::Left, true, 5, 5});
    ASSERT_EQ(fake.drags.size(), 1u);
    EXPECT_EQ(fake.drags[0].second, std::make_pair(105, 305));
}

TEST_F(Windows, ParvelModeCloseRules) {
    windows.reset();
    const int adds = fake.tray_adds;
    open(false);
    EXPECT_FALSE(windows->tray_added());
    EXPECT_EQ(fake.tray_adds, adds);
    // No handler: closing destroys the window at once.
    windows->dispatch(ev::CloseRequested{main()});
    EXPECT_TRUE(windows->closed());

    windows.reset();
    open(false);
    int ended = 0;
    model->set_end_session_handler([&] { ++ended; });
    windows->dispatch(ev::CloseRequested{main()});
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(windows->closed());
    model->set_finish("ended", std::nullopt);
    pump();
    EXPECT_TRUE(windows->closed());

    // Escape on the finish view closes it.
    windows.reset();
    open(false);
    model->set_finish("ended", std::nullopt);
    pump();
    key(platform::UiKey::Escape);
    EXPECT_TRUE(windows->closed());
}

TEST_F(Windows, TheLoopEndsWithTheLayersErrorAndAFloodOfPostsStaysOneRefresh) {
    for (int i = 0; i < 10000; ++i)
        model->set_host_status({});
    EXPECT_EQ(fake.take_posted().size(), 1u);
    auto ran = windows->run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "sem mais eventos");
}

}  // namespace
}  // namespace zel::gui_bridge
