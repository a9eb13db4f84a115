#include "zel/gui_bridge/win32/message_box.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "zel/base/log.hpp"
#include "zel/gui_bridge/pango_measurer.hpp"
#include "zel/gui_bridge/win32/painted_content.hpp"

namespace zel::gui_bridge {

namespace {

using platform::UiKey;
namespace ev = platform::ui_event;

constexpr std::string_view kTarget = "kesto_host::gui";

}  // namespace

std::string consent_prompt_text(const ConsentWire& request) {
    // The outside texts escaped: none can add a line of its own or turn
    // the words around it.
    std::string text = "Pedido de acesso remoto a este computador.\n\n";
    text += fmt::format("Operador: {}\nE-mail: {}\nEmpresa: {}\n\n", outside_text(request.name),
                        outside_text(request.email), outside_text(request.company));
    std::vector<std::string> names;
    names.reserve(request.permissions.size());
    for (const std::string& name : request.permissions)
        names.push_back(outside_text(name));
    text += fmt::format("Permissões solicitadas: {}", fmt::join(names, ", "));
    if (request.unattended_requested)
        text +=
            "\n\n(Acesso não supervisionado pedido; a política deste computador exige o seu "
            "aceite.)";
    text += "\n\nPermitir o acesso?";
    return text;
}

View build_message_box_view(ViewBuilder& b, std::string_view text) {
    const Px m = b.u(24);
    const Px mark = b.u(32);
    b.add_shape(Ellipse{make_rect(m, m, m + mark, m + mark), colour::kWarningText});
    b.add_shape(Label{"!", make_rect(m, m, m + mark, m + mark), colour::kWhite, Align::Centre,
                      FontRole::Heading});
    const Px tx = m + mark + b.u(16);
    const Px th =
        b.add_text(text, FontRole::Body, colour::kInk, colour::kWhite, tx, m, b.width() - m - tx);

    // The button row on a panel band, right-aligned: "Sim", then "Não".
    const Px band = std::max(m + th, m + mark) + m;
    const Px by = band + b.u(12);
    const Px height = by + b.u(46) + b.u(12);
    b.add_shape(FillRect{make_rect(0, band, b.width(), height), colour::kPanel});
    b.add_shape(FillRect{make_rect(0, band, b.width(), band + 1), colour::kLine});
    const auto width_of = [&](std::string_view label) {
        return std::max<Px>(b.u(48) + b.measure_text(FontRole::ButtonText, label).width, b.u(116));
    };
    const Px nx = b.width() - m - width_of("Não");
    const Px yx = nx - b.u(8) - width_of("Sim");
    b.add_button(kIdYes, "Sim", ButtonStyle::Primary, yx, by);
    b.add_button(kIdNo, "Não", ButtonStyle::Secondary, nx, by);
    View v = b.finish(std::string(kMessageBoxCaption), kIdNo, height);
    for (auto& button : v.buttons)
        button.background = colour::kPanel;
    return v;
}

std::optional<std::vector<std::string>> consent_message_box(platform::UiPlatform& p,
                                                            TextMeasurer& measurer,
                                                            const ConsentWire& request) {
    platform::UiWindowSpec spec;
    spec.kind = platform::UiWindowSpec::Kind::Main;
    spec.class_name = std::string(kMessageBoxClass);
    spec.title = std::string(kMessageBoxCaption);
    spec.width = kMessageBoxWidthUnits;
    spec.height = 200;
    auto made = p.create_window(spec);
    if (!made) {
        log::warn(kTarget, fmt::format("caixa de consentimento: {}", made.error()));
        return std::nullopt;
    }
    const platform::UiWindow window = *made;

    const std::uint32_t raw_dpi = p.dpi(window);
    const std::uint32_t dpi = raw_dpi == 0 ? 96 : raw_dpi;
    const std::int32_t width = scale_units(kMessageBoxWidthUnits, dpi);
    ViewBuilder builder(measurer, dpi, width, Language::Portuguese);
    const View view = build_message_box_view(builder, consent_prompt_text(request));
    auto content = make_painted_content();
    content->build(view, width, dpi);

    p.resize_client(window, width, view.height);
    const platform::UiRect work = p.work_area(window);
    const platform::UiRect at = p.window_rect(window);
    p.move(window, work.left + (work.width() - at.width()) / 2,
           work.top + std::max(0, (work.height() - at.height()) / 2));
    p.set_topmost(window, true);
    p.show(window, platform::UiShow::Normal);
    p.set_foreground(window);
    p.present(window, content->paint());

    std::optional<std::uint32_t> answer;
    bool gone = false;
    while (!answer && !gone) {
        auto event = p.next_event();
        if (!event) {
            log::warn(kTarget, fmt::format("caixa de consentimento: {}", event.error()));
            gone = true;
            break;
        }
        std::visit(
            [&]<class E>(const E& e) {
                if constexpr (std::is_same_v<E, ev::CloseRequested>) {
                    if (e.window == window)
                        answer = kIdNo;
                } else if constexpr (std::is_same_v<E, ev::Key>) {
                    if (e.window != window)
                        return;
                    switch (e.key) {
                        case UiKey::Enter:
                            if (e.down)
                                answer = content->focused_command();
                            break;
                        case UiKey::Escape:
                            if (e.down)
                                answer = kIdNo;
                            break;
                        case UiKey::Tab:
                        case UiKey::ShiftTab:
                            if (e.down) {
                                content->focus_next(e.key == UiKey::ShiftTab);
                                p.present(window, content->paint());
                            }
                            break;
                        case UiKey::Space:
                            // A button fires when the space bar comes up, as a click.
                            if (!e.down)
                                answer = content->focused_command();
                            break;
                    }
                } else if constexpr (std::is_same_v<E, ev::Mouse>) {
                    if (e.window != window || e.button != platform::UiMouseButton::Left)
                        return;
                    if (e.down) {
                        if (content->press(e.x, e.y))
                            p.present(window, content->paint());
                    } else {
                        answer = content->release(e.x, e.y);
                        p.present(window, content->paint());
                    }
                } else if constexpr (std::is_same_v<E, ev::DpiChanged>) {
                    if (e.window == window)
                        p.set_rect(window, e.suggested);
                }
            },
            *event);
    }
    if (!gone)
        p.destroy_window(window);
    if (answer == kIdYes)
        return request.permissions;
    return std::nullopt;
}

std::optional<std::vector<std::string>> consent_message_box(const ConsentWire& request,
                                                            std::optional<std::string> display) {
    auto platform = platform::open_ui_platform(std::move(display));
    if (!platform) {
        log::warn(kTarget, fmt::format("caixa de consentimento: {}", platform.error()));
        return std::nullopt;
    }
    PangoMeasurer measurer;
    return consent_message_box(**platform, measurer, request);
}

}  // namespace zel::gui_bridge
