#include "zel/gui_bridge/win32/ui_windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zel/base/log.hpp"
#include "zel/gui_bridge/view_builder.hpp"

namespace zel::gui_bridge {

namespace {

using platform::UiEvent;
using platform::UiKey;
using platform::UiShow;
namespace ev = platform::ui_event;

constexpr std::string_view kTarget = "kesto_host::gui";
constexpr std::int32_t kTrayIconSide = 32;
constexpr std::int32_t kMainInitialHeight = 600;

}  // namespace

std::uint64_t countdown_seconds(std::chrono::steady_clock::duration remaining) {
    if (remaining <= std::chrono::steady_clock::duration::zero())
        return 0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining);
    return static_cast<std::uint64_t>(whole.count()) + (remaining > whole ? 1 : 0);
}

Language ui_language(std::uint16_t langid) {
    switch (langid & 0x3FF) {
        case 0x09:
            return Language::English;
        case 0x0A:
            return Language::Spanish;
        default:
            return Language::Portuguese;
    }
}

void post_refresh(platform::UiPoster& poster) {
    (void)poster.post(platform::UiPosted::Refresh);
}

void post_close(platform::UiPoster& poster) {
    (void)poster.post(platform::UiPosted::Close);
}

UiWindows::UiWindows(UiWindowsDeps deps, std::shared_ptr<UiBridge> ui, bool tray_enabled)
    : platform_(*deps.platform),
      measurer_(*deps.measurer),
      make_content_(std::move(deps.content)),
      clock_(std::move(deps.clock)),
      ui_(std::move(ui)),
      tray_enabled_(tray_enabled) {}

std::expected<std::unique_ptr<UiWindows>, std::string> UiWindows::create(
    UiWindowsDeps deps, std::shared_ptr<UiBridge> ui, bool tray_enabled) {
    std::unique_ptr<UiWindows> w(new UiWindows(std::move(deps), std::move(ui), tray_enabled));
    auto& p = w->platform_;

    platform::UiWindowSpec main_spec;
    main_spec.kind = platform::UiWindowSpec::Kind::Main;
    main_spec.class_name = "KestoMain";
    main_spec.title = std::string(kProductName);
    main_spec.width = 440;
    main_spec.height = kMainInitialHeight;
    auto main = p.create_window(main_spec);
    if (!main)
        return std::unexpected(fmt::format("janela principal: {}", main.error()));

    platform::UiWindowSpec indicator_spec;
    indicator_spec.kind = platform::UiWindowSpec::Kind::Indicator;
    indicator_spec.class_name = "KestoIndicator";
    indicator_spec.title = std::string(kProductName);
    indicator_spec.width = 400;
    indicator_spec.height = 68;
    auto indicator = p.create_window(indicator_spec);
    if (!indicator) {
        // The main window already made stays, as the system would leave it.
        return std::unexpected(fmt::format("indicador: {}", indicator.error()));
    }

    w->main_ = *main;
    w->indicator_ = *indicator;
    w->main_pane_ = {*main, w->make_content_()};
    w->indicator_pane_ = {*indicator, w->make_content_()};
    w->language_ = ui_language(p.user_ui_language());
    w->poster_ = p.poster();
    if (tray_enabled)
        w->tray_added_ = w->add_tray_icon();
    // The model calls a new waker at once: a refresh waits when the loop starts.
    w->ui_->set_waker([poster = w->poster_](const UiSnapshot&) { post_refresh(*poster); });
    return w;
}

UiWindows::~UiWindows() {
    join_end_session_threads();
}

void UiWindows::join_end_session_threads() {
    end_threads_.stop();
}

std::chrono::steady_clock::time_point UiWindows::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::expected<void, std::string> UiWindows::run() {
    while (!closed_) {
        auto event = platform_.next_event();
        if (!event)
            return std::unexpected(event.error());
        dispatch(*event);
    }
    return {};
}

UiWindows::Pane* UiWindows::pane(platform::UiWindow window) {
    if (window == main_ && !closed_)
        return &main_pane_;
    if (window == indicator_)
        return &indicator_pane_;
    return nullptr;
}

std::uint32_t UiWindows::dpi_of(platform::UiWindow window) const {
    const std::uint32_t dpi = platform_.dpi(window);
    return dpi == 0 ? 96 : dpi;
}

void UiWindows::dispatch(const UiEvent& event) {
    std::visit(
        [&]<class E>(const E& e) {
            if constexpr (std::is_same_v<E, ev::Posted>) {
                if (e.what == platform::UiPosted::Refresh)
                    apply_view();
                else
                    destroy_main();
            } else if constexpr (std::is_same_v<E, ev::Timer>) {
                if (e.id == kCountdownTimer)
                    update_countdown();
            } else if constexpr (std::is_same_v<E, ev::CloseRequested>) {
                close_requested(e.window);
            } else if constexpr (std::is_same_v<E, ev::Key>) {
                Pane* p = pane(e.window);
                if (!p)
                    return;
                switch (e.key) {
                    case UiKey::Enter:
                        command(e.window, kCmdOk);
                        break;
                    case UiKey::Escape:
                        command(e.window, kCmdCancel);
                        break;
                    case UiKey::Tab:
                    case UiKey::ShiftTab:
                        p->content->focus_next(e.key == UiKey::ShiftTab);
                        repaint(*p);
                        break;
                    case UiKey::Space:
                        // A button fires when the space bar comes up, as a click.
                        if (!e.down)
                            if (auto id = p->content->focused_command())
                                command(e.window, *id);
                        break;
                }
            } else if constexpr (std::is_same_v<E, ev::Mouse>) {
                Pane* p = pane(e.window);
                if (!p || e.button != platform::UiMouseButton::Left)
                    return;
                if (e.down) {
                    if (p->content->press(e.x, e.y)) {
                        repaint(*p);
                    } else if (e.window == indicator_) {
                        // The indicator's body is its caption: drag it.
                        const auto [sx, sy] = platform_.client_to_screen(e.window, e.x, e.y);
                        platform_.begin_drag(e.window, sx, sy);
                    }
                } else {
                    const auto id = p->content->release(e.x, e.y);
                    repaint(*p);
                    if (id)
                        command(e.window, *id);
                }
            } else if constexpr (std::is_same_v<E, ev::TrayClick>) {
                if (e.button == platform::UiMouseButton::Left)
                    show_main_window();
                else if (e.button == platform::UiMouseButton::Right)
                    tray_menu();
            } else if constexpr (std::is_same_v<E, ev::MenuChosen>) {
                command(main_, e.id);
            } else if constexpr (std::is_same_v<E, ev::TrayHostAppeared>) {
                // The shell's "TaskbarCreated": add the icon again.
                if (tray_enabled_ && !closed_)
                    tray_added_ = add_tray_icon();
            } else if constexpr (std::is_same_v<E, ev::DpiChanged>) {
                if (!pane(e.window))
                    return;
                platform_.set_rect(e.window, e.suggested);
                if (e.window == main_)
                    main_view_.reset();
                else
                    indicator_view_.reset();
                apply_view();
            }
        },
        event);
}

void UiWindows::close_requested(platform::UiWindow window) {
    if (window == indicator_) {
        request_end_session_async();
    } else if (window == main_ && !closed_) {
        if (tray_enabled_) {
            ui_->refuse_pending();
            platform_.show(main_, UiShow::Hide);
            return;
        }
        // Parvel mode.
        if (ui_->snapshot().finish) {
            destroy_main();
        } else if (ui_->request_end_session()) {
            close_on_finish_ = true;
        } else {
            destroy_main();
        }
    }
}

void UiWindows::command(platform::UiWindow window, std::uint32_t id) {
    if (closed_)
        return;
    if (id == kCmdOk) {
        Pane* p = pane(window);
        if (!p)
            return;
        const auto focused = p->content->focused_command();
        if (!focused || *focused < kCmdRefuse || *focused > kCmdClose)
            return;
        id = *focused;
    }
    switch (id) {
        case kCmdRefuse:
            ui_decide(kChoiceDeny);
            break;
        case kCmdAllow:
            ui_decide(kChoiceAllow);
            break;
        case kCmdEndSession:
            request_end_session_async();
            break;
        case kCmdClose:
            destroy_main();
            break;
        case kCmdTrayOpen:
            show_main_window();
            break;
        case kCmdCancel: {
            const UiSnapshot snap = ui_->snapshot();
            if (snap.prompt)
                ui_decide(kChoiceDeny);
            else if (!tray_enabled_ && snap.finish)
                destroy_main();
            break;
        }
        default:
            break;
    }
}

void UiWindows::ui_decide(std::string_view choice) {
    // Always the prompt the countdown belongs to; none without a countdown.
    if (countdown_)
        (void)ui_->decide(countdown_->prompt_id, choice);
}

void UiWindows::request_end_session_async() {
    end_threads_.prune();
    auto started = end_threads_.start("thread de encerramento da sessão",
                                      [ui = ui_] { (void)ui->request_end_session(); });
    if (!started) {
        // No thread to spare: end it from here, the pipe write is short.
        log::warn(kTarget,
                  fmt::format("sem thread para encerrar a sessão: {}", to_text(started.error())));
        (void)ui_->request_end_session();
    }
}

void UiWindows::destroy_main() {
    if (closed_)
        return;
    platform_.kill_timer(kCountdownTimer);
    platform_.destroy_window(main_);
    // WM_DESTROY of the main window.
    if (tray_added_)
        platform_.tray_delete();
    tray_added_ = false;
    closed_ = true;
}

bool UiWindows::add_tray_icon() {
    auto content = make_content_();
    View icon;
    icon.title = kTrayTip;
    icon.shapes.push_back(LogoMark{{0, 0, kTrayIconSide, kTrayIconSide}});
    icon.height = kTrayIconSide;
    content->build(icon, kTrayIconSide, 96);
    return platform_.tray_add(std::string(kTrayTip), content->paint());
}

void UiWindows::tray_menu() {
    if (closed_)
        return;
    const std::uint32_t dpi = dpi_of(main_);
    const std::string text(tr(language_, "tray.open"));
    const TextSize size = measurer_.measure_text(FontRole::Body, dpi, text);
    const std::int32_t pad_x = scale_units(12, dpi);
    const std::int32_t pad_y = scale_units(6, dpi);
    const std::int32_t width = size.width + 2 * pad_x;
    const std::int32_t height = size.height + 2 * pad_y;
    View menu;
    menu.title = text;
    menu.shapes.push_back(
        Label{text, {pad_x, 0, width - pad_x, height}, colour::kInk, Align::Left, FontRole::Body});
    menu.height = height;
    auto content = make_content_();
    content->build(menu, width, dpi);
    platform_.set_foreground(main_);
    platform_.popup_menu(content->paint(), {{kCmdTrayOpen, {0, 0, width, height}}});
}

void UiWindows::show_main_window() {
    if (closed_)
        return;
    if (!main_placed_) {
        main_placed_ = true;
        const platform::UiRect work = platform_.work_area(main_);
        const platform::UiRect at = platform_.window_rect(main_);
        const std::int32_t x = work.left + (work.width() - at.width()) / 2;
        const std::int32_t y = work.top + std::max(0, (work.height() - at.height()) / 2);
        platform_.move(main_, x, y);
    }
    platform_.show(main_, UiShow::Normal);
    platform_.set_foreground(main_);
}

std::int32_t UiWindows::main_height_budget() const {
    const platform::UiRect work = platform_.work_area(main_);
    const platform::UiRect at = platform_.window_rect(main_);
    const std::int32_t client = main_view_ ? main_view_->height : kMainInitialHeight;
    const std::int32_t frame = std::max(0, at.height() - client);
    return std::max(1, work.height() - frame);
}

void UiWindows::keep_main_inside_work_area() {
    const platform::UiRect work = platform_.work_area(main_);
    const platform::UiRect at = platform_.window_rect(main_);
    std::int32_t top = at.top;
    if (at.bottom > work.bottom)
        top = work.bottom - at.height();
    top = std::max(top, work.top);
    if (top != at.top)
        platform_.move(main_, at.left, top);
}

void UiWindows::repaint(Pane& pane) {
    platform_.present(pane.window, pane.content->paint());
}

bool UiWindows::show_view(Pane& pane, std::optional<View>& cached, const View& view,
                          std::int32_t width, std::uint32_t dpi) {
    if (cached && views_equal(*cached, view))
        return false;
    pane.content->build(view, width, dpi);
    platform_.set_title(pane.window, view.title);
    platform_.resize_client(pane.window, width, view.height);
    repaint(pane);
    cached = view;
    return true;
}

void UiWindows::apply_view() {
    if (closed_)
        return;
    const UiSnapshot snap = ui_->snapshot();

    // The main window's view.
    const std::uint32_t main_dpi = dpi_of(main_);
    const std::int32_t main_width = scale_units(kMainWidthUnits, main_dpi);
    ViewBuilder mb(measurer_, main_dpi, main_width, language_);
    const ConsentPrompt* prompt = snap.prompt ? &*snap.prompt : nullptr;
    std::optional<View> consent_view;
    if (prompt && (snap.host_mode || !snap.finish)) {
        consent_view = fit_consent_view(mb, *prompt, !tray_enabled_, main_height_budget());
        if (!consent_view) {
            // The person at the computer would not see all that "Permitir"
            // gives: the question ends unoffered, as if unanswered in time.
            if (ui_->expire(prompt->id))
                log::warn(kTarget, fmt::format("pedido de acesso {} recusado sem ser mostrado: as "
                                               "permissões não cabem na área de trabalho",
                                               prompt->id));
            prompt = nullptr;
        }
    }
    const bool consent = consent_view.has_value();
    View main_view;
    if (snap.host_mode) {
        if (consent)
            main_view = std::move(*consent_view);
        else
            main_view = build_host_view(mb, snap.host);
    } else if (snap.finish) {
        main_view = build_finish_view(mb, *snap.finish);
    } else if (consent) {
        main_view = std::move(*consent_view);
    } else if (snap.session) {
        main_view = build_session_view(mb, *snap.session);
    } else {
        main_view = build_offer_view(mb, snap);
    }
    if (show_view(main_pane_, main_view_, main_view, main_width, main_dpi)) {
        countdown_text_.reset();
        if (main_placed_)
            keep_main_inside_work_area();
    }

    // The countdown.
    if (prompt) {
        if (!countdown_ || countdown_->prompt_id != prompt->id) {
            countdown_ =
                Countdown{now() + std::chrono::seconds(prompt->timeout_secs), prompt->id, false};
            (void)platform_.set_timer(kCountdownTimer, kCountdownPeriod);
        }
        update_countdown();
    } else {
        countdown_.reset();
        platform_.kill_timer(kCountdownTimer);
    }

    // The indicator: shown while a session runs and no finish is up.
    if (snap.session && !snap.finish) {
        const std::uint32_t dpi = dpi_of(indicator_);
        const std::int32_t width = scale_units(kIndicatorWidthUnits, dpi);
        ViewBuilder ib(measurer_, dpi, width, language_);
        show_view(indicator_pane_, indicator_view_, build_session_banner(ib, *snap.session), width,
                  dpi);
        if (!indicator_placed_) {
            indicator_placed_ = true;
            const platform::UiRect work = platform_.work_area(indicator_);
            const platform::UiRect at = platform_.window_rect(indicator_);
            const std::uint32_t raw = platform_.dpi(indicator_);
            const std::int32_t offset = raw == 0 ? 12 : scale_units(12, raw);
            platform_.move(indicator_, work.left + (work.width() - at.width()) / 2,
                           work.top + offset);
            platform_.set_topmost(indicator_, true);
        }
        if (!platform_.visible(indicator_))
            platform_.show(indicator_, UiShow::NoActivate);
    } else {
        platform_.show(indicator_, UiShow::Hide);
    }

    if (snap.finish && close_on_finish_) {
        destroy_main();
        return;
    }

    // Raise the main window once per prompt; lower it when the prompt goes.
    if (consent) {
        if (attention_ != prompt->id) {
            attention_ = prompt->id;
            show_main_window();
            platform_.set_topmost(main_, true);
            platform_.flash(main_);
        }
    } else {
        if (attention_) {
            attention_.reset();
            platform_.set_topmost(main_, false);
        }
        if (!snap.host_mode) {
            if (snap.session && !snap.finish)
                platform_.show(main_, UiShow::Hide);
            else if (!platform_.visible(main_))
                show_main_window();
        }
    }
}

void UiWindows::update_countdown() {
    if (closed_ || !countdown_)
        return;
    const auto left = countdown_->deadline - now();
    const std::uint64_t shown = countdown_seconds(left);
    bool expired = false;
    if (!countdown_->fired && shown == 0) {
        countdown_->fired = true;
        expired = true;
    }
    std::string text =
        tr_fill(language_, "consent.countdown", {{"seconds", std::to_string(shown)}});
    if (text != countdown_text_ && main_pane_.content->set_countdown_text(text)) {
        countdown_text_ = std::move(text);
        repaint(main_pane_);
    }
    if (expired)
        (void)ui_->decide(countdown_->prompt_id, kChoiceDeny);
}

}  // namespace zel::gui_bridge
