// The host mode's screens: the host view and the consent view of the main
// window, and the session banner of the indicator.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zel/gui_bridge/view_builder.hpp"

namespace zel::gui_bridge {
namespace {

std::string kesto_title(std::string_view rest) {
    return std::string(kProductName) + " — " + std::string(rest);
}

}  // namespace

View build_host_view(ViewBuilder& b, const std::optional<HostStatus>& host) {
    const Px y0 = b.draw_brand_header(false);
    const Px m = b.u(24);
    const Px cw = b.width() - 2 * m;
    Px y = y0 + m;

    y += b.add_text(b.tr("host.title"), FontRole::Title, colour::kInk, colour::kWhite, m, y, cw) +
         b.u(14);

    if (host) {
        struct Row {
            std::string_view label_key;
            std::string value;
            FontRole font;
            std::optional<Rgb> dot;
        };
        std::vector<Row> rows;
        rows.push_back(
            {"host.company",
             host->tenant ? outside_text(*host->tenant) : std::string(b.tr("host.unknown")),
             FontRole::BodyBold, std::nullopt});
        rows.push_back(
            {"host.device", outside_text(host->device_name), FontRole::BodyBold, std::nullopt});
        rows.push_back({"host.status",
                        std::string(b.tr(host->online ? "host.online" : "host.offline")),
                        FontRole::BodyBold, host->online ? colour::kGreen : colour::kRed});
        rows.push_back(
            {"host.service",
             std::string(b.tr(host->service_connected ? "host.serviceOk" : "host.serviceDown")),
             FontRole::BodyBold, std::nullopt});
        if (host->device_id) {
            rows.push_back(
                {"host.deviceId", outside_text(*host->device_id), FontRole::Code, std::nullopt});
        }
        for (const Row& row : rows) {
            const Px a = b.add_text(b.tr(row.label_key), FontRole::Body, colour::kMuted,
                                    colour::kWhite, m, y, b.u(150) - b.u(8));
            Px vx = m + b.u(150);
            if (row.dot) {
                const Px dot_top = y + (b.u(20) - b.u(10)) / 2;
                b.add_shape(
                    Ellipse{make_rect(vx, dot_top, vx + b.u(10), dot_top + b.u(10)), *row.dot});
                vx += b.u(10) + b.u(8);
            }
            const Px v = b.add_text(row.value, row.font, colour::kInk, colour::kWhite, vx, y,
                                    b.width() - m - vx);
            y += std::max(a, v) + b.u(10);
        }
    } else {
        y += b.add_text(b.tr("host.loading"), FontRole::Body, colour::kInk, colour::kWhite, m, y,
                        cw) +
             b.u(8);
    }

    const std::string_view note = b.tr("host.note");
    y += b.u(2) + b.u(24) + b.u(28) +
         b.measure_wrapped(FontRole::Small, note, b.width() - b.u(48)).height;
    const Px height = std::max(y, b.u(460));
    b.add_footer(note, colour::kMuted, height);
    return b.finish(std::string(kProductName), std::nullopt, height);
}

namespace {

struct Chip {
    std::string text;
    TextSize size;
};

// Laid out inside `max_height` when one is given; none when even the names
// the host acts on cannot show there with the buttons.
std::optional<View> consent_view(ViewBuilder& b, const ConsentPrompt& p, bool tall,
                                 std::optional<std::int32_t> max_height) {
    const Px y0 = b.draw_brand_header(false);
    const Px card_left = b.u(16);
    const Px card_right = b.width() - b.u(16);
    const Px ct = y0 + b.u(16);
    const Px cx = b.u(16) + b.u(24);
    const Px cw = b.width() - b.u(48) - 2 * b.u(16);
    Px y = ct + b.u(4) + b.u(20);

    y += b.add_text(b.tr("consent.title"), FontRole::Title, colour::kInk, colour::kWhite, cx, y,
                    cw) +
         b.u(10);
    y += b.add_text(b.tr("consent.lead"), FontRole::Body, colour::kInk, colour::kWhite, cx, y, cw) +
         b.u(12);

    // The operator's rows: one row each at any height, so that no text can
    // pass for a row of its own. A long e-mail keeps its domain in view.
    const std::array<std::string_view, 3> keys{"consent.name", "consent.email", "consent.company"};
    const Px label_width = b.u(104) - b.u(8);
    const Px value_width = cw - b.u(104);
    const std::array<std::string, 3> values{
        b.outside_row(FontRole::BodyBold, p.name, value_width),
        b.outside_row(FontRole::BodyBold, p.email, value_width, ViewBuilder::Cut::KeepDomain),
        b.outside_row(FontRole::BodyBold, p.company, value_width)};
    const auto rows_height = [&] {
        Px h = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const Px a = b.measure_wrapped(FontRole::Body, b.tr(keys[i]), label_width).height;
            const Px v = b.measure_wrapped(FontRole::BodyBold, values[i], value_width).height;
            h += std::max(a, v) + b.u(2) + b.u(8);
        }
        return h + b.u(2);
    };
    const std::string_view verified = b.tr("consent.verified");
    const std::string_view heading = b.tr("consent.permissions");
    const Px between = b.measure_wrapped(FontRole::Small, verified, cw).height + b.u(2) + b.u(16) +
                       b.measure_wrapped(FontRole::Heading, heading, cw).height + b.u(2) + b.u(10);

    // What follows the chips, measured first: a window cannot be taller than
    // its work area.
    const std::string_view unattended_text = b.tr("consent.unattended");
    const Px unattended_height =
        p.unattended ? b.measure_wrapped(FontRole::Small, unattended_text, cw - b.u(24)).height +
                           b.u(2) + b.u(20) + b.u(12)
                     : 0;
    const std::string countdown_text =
        tr_fill(b.language(), "consent.countdown", {{"seconds", std::to_string(p.timeout_secs)}});
    const Px tail = unattended_height +
                    b.measure_wrapped(FontRole::Small, display_text(countdown_text), cw).height +
                    b.u(2) + b.u(16) + b.u(20) + b.u(46) + b.u(16);

    // One chip per distinct name: the names the host acts on first, then the
    // others, each group in the operator's order.
    std::vector<Chip> chips;
    std::size_t acting = 0;
    {
        std::set<std::string_view> seen;
        std::vector<Chip> others;
        for (const std::string& name : p.permissions) {
            if (!seen.insert(name).second)
                continue;
            std::string text = outside_text(perm_text(b.language(), name));
            const TextSize size = b.measure_text(FontRole::Body, text);
            (is_acting_permission(name) ? chips : others).push_back({std::move(text), size});
        }
        acting = chips.size();
        chips.insert(chips.end(), std::make_move_iterator(others.begin()),
                     std::make_move_iterator(others.end()));
    }
    const auto chip_width = [&](const Chip& c) { return c.size.width + 2 * b.u(14); };
    const auto chip_height = [&](const Chip& c) { return c.size.height + 2 * b.u(6); };
    // The bottom of the chips laid out from `top`: the first `count`, then `more`.
    const auto chips_bottom = [&](Px top, std::size_t count, const Chip* more) {
        Px x = cx;
        Px rowmax = 0;
        for (std::size_t i = 0; i <= count; ++i) {
            const Chip* c = i < count ? &chips[i] : more;
            if (!c)
                break;
            const Px w = chip_width(*c);
            if (x > cx && x + w > cx + cw) {
                x = cx;
                top += rowmax + b.u(8);
            }
            rowmax = std::max(rowmax, chip_height(*c));
            x += w + b.u(8);
        }
        return top + rowmax;
    };
    const auto more_chip = [&](std::size_t hidden) {
        std::string text = fmt::format("+{}", hidden);
        const TextSize size = b.measure_text(FontRole::Body, text);
        return Chip{std::move(text), size};
    };

    // Within a height, what gives way: the other names, which fold into one
    // chip that counts them. The names the host acts on never do: when they cannot show, the
    // question is not offered at all.
    std::size_t shown = chips.size();
    std::optional<Chip> more;
    if (max_height) {
        const Px chips_top = y + rows_height() + between;
        const auto fits = [&](std::size_t count, const Chip* extra) {
            return chips_bottom(chips_top, count, extra) + b.u(14) + tail <= *max_height;
        };
        if (!fits(shown, nullptr)) {
            bool fitted = false;
            for (std::size_t n = chips.size(); n-- > acting;) {
                more = more_chip(chips.size() - n);
                if (fits(n, &*more)) {
                    shown = n;
                    fitted = true;
                    break;
                }
            }
            if (!fitted) {
                (void)b.finish({}, std::nullopt, 0);  // the builder is left empty
                return std::nullopt;
            }
        }
    }

    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Px a = b.add_text(b.tr(keys[i]), FontRole::Body, colour::kMuted, colour::kWhite, cx,
                                y, label_width);
        const Px v = b.add_text(values[i], FontRole::BodyBold, colour::kInk, colour::kWhite,
                                cx + b.u(104), y, value_width);
        y += std::max(a, v) + b.u(8);
    }
    y += b.u(2);

    y += b.add_text(verified, FontRole::Small, colour::kMuted, colour::kWhite, cx, y, cw) + b.u(16);
    y += b.add_text(heading, FontRole::Heading, colour::kInk, colour::kWhite, cx, y, cw) + b.u(10);

    if (!chips.empty()) {
        Px x = cx;
        Px rowmax = 0;
        for (std::size_t i = 0; i <= shown; ++i) {
            const Chip* c = i < shown ? &chips[i] : (more ? &*more : nullptr);
            if (!c)
                break;
            const Px w = chip_width(*c);
            const Px ch = chip_height(*c);
            if (x > cx && x + w > cx + cw) {
                x = cx;
                y += rowmax + b.u(8);
            }
            b.add_shape(RoundRect{colour::kLine, make_rect(x, y, x + w, y + ch), px32(ch / 2),
                                  colour::kPanel});
            b.add_block(TextBlock{
                c->text,
                make_rect(x + b.u(14), y + b.u(6), x + w - b.u(14), y + b.u(6) + c->size.height),
                colour::kInk, colour::kPanel, false, true, FontRole::Body});
            rowmax = std::max(rowmax, ch);
            x += w + b.u(8);
        }
        y += rowmax + b.u(14);
    } else {
        y += b.u(14);
    }

    if (p.unattended) {
        const Px h = b.measure_wrapped(FontRole::Small, unattended_text, cw - b.u(24)).height;
        const Px bb = y + h + b.u(2) + b.u(20);
        b.add_shape(RoundRect{std::nullopt, make_rect(cx, y, cx + cw, bb), px32(b.u(6)),
                              colour::kWarningPanel});
        b.add_text(unattended_text, FontRole::Small, colour::kWarningText, colour::kWarningPanel,
                   cx + b.u(12), y + b.u(10), cw - b.u(24));
        y = bb + b.u(12);
    }

    const Px h = b.add_text(countdown_text, FontRole::Small, colour::kMuted, colour::kWhite, cx, y,
                            cw, true);
    const Px by = y + h + b.u(16);

    const auto button_width = [&](std::string_view label) {
        return std::max<Px>(b.u(48) + b.measure_text(FontRole::ButtonText, label).width, b.u(116));
    };
    const Px aw = button_width(b.tr("consent.allow"));
    const Px dw = button_width(b.tr("consent.deny"));
    const Px ax = cx + cw + b.u(3) - aw;
    const Px dx = ax - b.u(8) - dw;
    b.add_button(kCmdRefuse, b.tr("consent.deny"), ButtonStyle::Secondary, dx, by);
    b.add_button(kCmdAllow, b.tr("consent.allow"), ButtonStyle::Primary, ax, by);

    // The white card on an accent band that shows 4 units above it, painted
    // before everything else.
    const Px cb = by + b.u(20) + b.u(46);
    const auto radius = px32(b.u(10));
    b.add_shapes_in_front({
        RoundRect{std::nullopt, make_rect(card_left, ct, card_right, cb), radius, colour::kAccent},
        RoundRect{colour::kLine, make_rect(card_left, ct + b.u(4), card_right, cb), radius,
                  colour::kWhite},
        FillRect{make_rect(card_left + 1, ct + b.u(4), card_right - 1, ct + b.u(14)),
                 colour::kWhite},
    });

    Px minimum = tall ? b.u(600) : b.u(520);
    if (max_height)
        minimum = std::min<Px>(minimum, *max_height);
    const Px height = std::max(cb + b.u(16), minimum);
    return b.finish(kesto_title(b.tr("consent.title")), kCmdRefuse, height);
}

}  // namespace

View build_consent_view(ViewBuilder& b, const ConsentPrompt& p, bool tall) {
    return *consent_view(b, p, tall, std::nullopt);
}

std::optional<View> fit_consent_view(ViewBuilder& b, const ConsentPrompt& p, bool tall,
                                     std::int32_t max_height) {
    return consent_view(b, p, tall, max_height);
}

View build_session_banner(ViewBuilder& b, const SessionInfo& s) {
    const Px logo_top = (b.u(68) - b.u(28)) / 2;
    b.add_shape(LogoMark{make_rect(b.u(14), logo_top, b.u(14) + b.u(28), logo_top + b.u(28))});

    const std::string label = display_text(b.tr("session.end"));
    const Px bw =
        std::max<Px>(b.u(40) + b.measure_text(FontRole::ButtonText, label).width, b.u(104));
    const Px bx = b.width() - b.u(10) - bw;
    const Px btop = (b.u(68) - b.u(42)) / 2;
    b.add_button_spec(ButtonSpec{label, make_rect(bx, btop, bx + bw, btop + b.u(42)),
                                 kCmdEndSession, colour::kWhite, ButtonStyle::Danger});

    const Px dx = b.u(28) + b.u(14) + b.u(12);
    const Px line_width = bx - b.u(8) - dx;
    std::optional<std::string> line;
    Px ty = b.u(23);
    if (s.requester) {
        // Each text escaped, then the line cut to its one row with an
        // ellipsis, so what shows is what was sent, as far as it goes.
        line = b.outside_row(FontRole::Small,
                             tr_fill(b.language(), "session.by",
                                     {{"name", outside_text(s.requester->name)},
                                      {"company", outside_text(s.requester->company)}}),
                             line_width);
        ty = b.u(12);
    }
    b.add_shape(
        Ellipse{make_rect(dx, ty + b.u(7), dx + b.u(8), ty + b.u(7) + b.u(8)), colour::kRed});
    b.add_text(b.tr("session.title"), FontRole::BodyBold, colour::kInk, colour::kWhite,
               dx + b.u(8) + b.u(6), ty, bx - b.u(8) - dx - b.u(8) - b.u(6));
    if (line) {
        const Px lh = b.measure_wrapped(FontRole::Small, "Ag", line_width).height;
        b.add_block(TextBlock{std::move(*line),
                              make_rect(dx, ty + b.u(22), bx - b.u(8), ty + b.u(22) + lh + b.u(2)),
                              colour::kMuted, colour::kWhite, false, false, FontRole::Small});
    }
    return b.finish(kesto_title(b.tr("session.title")), std::nullopt, b.u(68));
}

}  // namespace zel::gui_bridge
