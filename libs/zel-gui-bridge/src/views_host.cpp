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
        // The tenant, the device's name and its id come from outside: one
        // row each, cut with an ellipsis, so that none can pass for a row of
        // its own.
        struct Row {
            std::string_view label_key;
            std::string value;
            bool outside;
            FontRole font;
            std::optional<Rgb> dot;
        };
        std::vector<Row> rows;
        if (host->tenant)
            rows.push_back({"host.company", *host->tenant, true, FontRole::BodyBold, std::nullopt});
        else
            rows.push_back({"host.company", std::string(b.tr("host.unknown")), false,
                            FontRole::BodyBold, std::nullopt});
        rows.push_back({"host.device", host->device_name, true, FontRole::BodyBold, std::nullopt});
        rows.push_back({"host.status",
                        std::string(b.tr(host->online ? "host.online" : "host.offline")), false,
                        FontRole::BodyBold, host->online ? colour::kGreen : colour::kRed});
        rows.push_back(
            {"host.service",
             std::string(b.tr(host->service_connected ? "host.serviceOk" : "host.serviceDown")),
             false, FontRole::BodyBold, std::nullopt});
        if (host->device_id)
            rows.push_back({"host.deviceId", *host->device_id, true, FontRole::Code, std::nullopt});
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
            const Px value_width = b.width() - m - vx;
            const std::string value =
                row.outside ? b.outside_row(row.font, row.value, value_width) : row.value;
            const Px v =
                b.add_text(value, row.font, colour::kInk, colour::kWhite, vx, y, value_width);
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

// The view's own parts, in the order they give way on a short work area.
struct Trim {
    bool header = false;  // the brand line above the card
    bool lead = false;    // the line under the title
    bool tight = false;   // half the spacing
};
constexpr std::array<Trim, 4> kTrims{{
    {false, false, false},
    {true, false, false},
    {true, true, false},
    {true, true, true},
}};

// The vertical spacing, in units.
struct Spacing {
    std::int32_t margin;       // above and below the card
    std::int32_t card_top;     // inside the card, above the title
    std::int32_t title;        // below the title
    std::int32_t lead;         // below the lead
    std::int32_t row;          // below each of the operator's rows
    std::int32_t rows_end;     // after the third row
    std::int32_t verified;     // below the verified line
    std::int32_t heading;      // below the heading
    std::int32_t chip_row;     // between rows of chips
    std::int32_t chips_end;    // below the chips
    std::int32_t warning_pad;  // inside the warning box, above and below its text
    std::int32_t warning_end;  // below the warning box
    std::int32_t countdown;    // below the countdown line
    std::int32_t card_bottom;  // inside the card, below the buttons
};
constexpr Spacing kFullSpacing{16, 20, 10, 12, 8, 2, 16, 10, 8, 14, 10, 12, 16, 20};
constexpr Spacing kTightSpacing{8, 10, 5, 6, 4, 1, 8, 5, 4, 7, 5, 6, 8, 10};

// Laid out inside `max_height` when one is given; none when even the
// question's substance cannot show there.
std::optional<View> consent_view(ViewBuilder& b, const ConsentPrompt& p, bool tall,
                                 std::optional<std::int32_t> max_height) {
    const Px card_left = b.u(16);
    const Px card_right = b.width() - b.u(16);
    const Px cx = b.u(16) + b.u(24);
    const Px cw = b.width() - b.u(48) - 2 * b.u(16);
    const Px label_width = b.u(104) - b.u(8);
    const Px value_width = cw - b.u(104);

    // Every text is measured once; a block is its text's height and 2 units.
    const auto block = [&](std::string_view text, FontRole font, Px width) {
        return b.measure_wrapped(font, text, width).height + b.u(2);
    };
    const std::string_view title = b.tr("consent.title");
    const std::string_view lead = b.tr("consent.lead");
    const std::string_view verified = b.tr("consent.verified");
    const std::string_view heading = b.tr("consent.permissions");
    const std::string_view unattended_text = b.tr("consent.unattended");
    const std::string countdown_text =
        tr_fill(b.language(), "consent.countdown", {{"seconds", std::to_string(p.timeout_secs)}});
    const Px title_h = block(title, FontRole::Title, cw);
    const Px lead_h = block(lead, FontRole::Body, cw);
    const Px verified_h = block(verified, FontRole::Small, cw);
    const Px heading_h = block(heading, FontRole::Heading, cw);
    const Px unattended_h =
        p.unattended ? b.measure_wrapped(FontRole::Small, unattended_text, cw - b.u(24)).height : 0;
    const Px countdown_h = block(countdown_text, FontRole::Small, cw);

    // The operator's rows, each over as many lines as it needs up to a
    // bound, which gives way last of all within a height; what a bound cuts
    // off is said. A long e-mail keeps its domain in view.
    const std::array<std::string_view, 3> keys{"consent.name", "consent.email", "consent.company"};
    struct Rows {
        std::array<std::string, 3> values;
        std::array<Px, 3> heights;
    };
    std::array<std::optional<Rows>, kConsentRowLines> rows_by_lines;
    const auto rows_within = [&](std::int32_t lines) -> const Rows& {
        std::optional<Rows>& rows = rows_by_lines.at(static_cast<std::size_t>(lines - 1));
        if (!rows) {
            rows.emplace();
            rows->values = {b.outside_lines(FontRole::BodyBold, p.name, value_width, lines),
                            b.outside_lines(FontRole::BodyBold, p.email, value_width, lines,
                                            ViewBuilder::Cut::KeepDomain),
                            b.outside_lines(FontRole::BodyBold, p.company, value_width, lines)};
            for (std::size_t i = 0; i < keys.size(); ++i)
                rows->heights[i] =
                    std::max(block(b.tr(keys[i]), FontRole::Body, label_width),
                             block(rows->values[i], FontRole::BodyBold, value_width));
        }
        return *rows;
    };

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
    const auto more_chip = [&](std::size_t hidden) {
        std::string text = fmt::format("+{}", hidden);
        const TextSize size = b.measure_text(FontRole::Body, text);
        return Chip{std::move(text), size};
    };

    // The whole view with the first `shown` chips and then `more`, at one
    // trim: its content height, and, with `emit`, its parts in the builder.
    const auto lay_out = [&](const Trim& trim, const Rows& rows, std::size_t shown,
                             const Chip* more, bool emit) -> Px {
        const Spacing& s = trim.tight ? kTightSpacing : kFullSpacing;
        Px y0 = 0;
        if (!trim.header)
            y0 = emit ? b.draw_brand_header(false) : b.u(56) + 1;
        const Px ct = y0 + b.u(s.margin);
        Px y = ct + b.u(4) + b.u(s.card_top);
        const auto text = [&](std::string_view t, FontRole font, Rgb ink, Px h,
                              bool countdown = false) {
            if (emit)
                b.add_text(t, font, ink, colour::kWhite, cx, y, cw, countdown);
            return h;
        };

        y += text(title, FontRole::Title, colour::kInk, title_h) + b.u(s.title);
        if (!trim.lead)
            y += text(lead, FontRole::Body, colour::kInk, lead_h) + b.u(s.lead);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (emit) {
                b.add_text(b.tr(keys[i]), FontRole::Body, colour::kMuted, colour::kWhite, cx, y,
                           label_width);
                b.add_text(rows.values[i], FontRole::BodyBold, colour::kInk, colour::kWhite,
                           cx + b.u(104), y, value_width);
                // A rule between two rows, across label and value: a value's
                // further lines stay inside its own band and cannot pass for
                // the next label's row.
                if (i + 1 < keys.size()) {
                    const Px rule = y + rows.heights[i] + b.u(s.row) / 2;
                    b.add_shape(FillRect{make_rect(cx, rule, cx + cw, rule + 1), colour::kLine});
                }
            }
            y += rows.heights[i] + b.u(s.row);
        }
        y += b.u(s.rows_end);
        y += text(verified, FontRole::Small, colour::kMuted, verified_h) + b.u(s.verified);
        y += text(heading, FontRole::Heading, colour::kInk, heading_h) + b.u(s.heading);

        if (!chips.empty()) {
            Px x = cx;
            Px rowmax = 0;
            for (std::size_t i = 0; i <= shown; ++i) {
                const Chip* c = i < shown ? &chips[i] : more;
                if (!c)
                    break;
                const Px w = c->size.width + 2 * b.u(14);
                const Px ch = c->size.height + 2 * b.u(6);
                if (x > cx && x + w > cx + cw) {
                    x = cx;
                    y += rowmax + b.u(s.chip_row);
                }
                if (emit) {
                    b.add_shape(RoundRect{colour::kLine, make_rect(x, y, x + w, y + ch),
                                          px32(ch / 2), colour::kPanel});
                    b.add_block(TextBlock{c->text,
                                          make_rect(x + b.u(14), y + b.u(6), x + w - b.u(14),
                                                    y + b.u(6) + c->size.height),
                                          colour::kInk, colour::kPanel, false, true,
                                          FontRole::Body});
                }
                rowmax = std::max(rowmax, ch);
                x += w + b.u(8);
            }
            y += rowmax + b.u(s.chips_end);
        } else {
            y += b.u(s.chips_end);
        }

        if (p.unattended) {
            const Px bb = y + unattended_h + b.u(2) + b.u(2 * s.warning_pad);
            if (emit) {
                b.add_shape(RoundRect{std::nullopt, make_rect(cx, y, cx + cw, bb), px32(b.u(6)),
                                      colour::kWarningPanel});
                b.add_text(unattended_text, FontRole::Small, colour::kWarningText,
                           colour::kWarningPanel, cx + b.u(12), y + b.u(s.warning_pad),
                           cw - b.u(24));
            }
            y = bb + b.u(s.warning_end);
        }

        const Px h = text(countdown_text, FontRole::Small, colour::kMuted, countdown_h, true);
        const Px by = y + h + b.u(s.countdown);
        const Px cb = by + b.u(s.card_bottom) + b.u(46);
        if (emit) {
            const auto button_width = [&](std::string_view label) {
                return std::max<Px>(b.u(48) + b.measure_text(FontRole::ButtonText, label).width,
                                    b.u(116));
            };
            const Px aw = button_width(b.tr("consent.allow"));
            const Px dw = button_width(b.tr("consent.deny"));
            const Px ax = cx + cw + b.u(3) - aw;
            const Px dx = ax - b.u(8) - dw;
            b.add_button(kCmdRefuse, b.tr("consent.deny"), ButtonStyle::Secondary, dx, by);
            b.add_button(kCmdAllow, b.tr("consent.allow"), ButtonStyle::Primary, ax, by);

            // The white card on an accent band that shows 4 units above it,
            // painted before everything else.
            const auto radius = px32(b.u(10));
            b.add_shapes_in_front({
                RoundRect{std::nullopt, make_rect(card_left, ct, card_right, cb), radius,
                          colour::kAccent},
                RoundRect{colour::kLine, make_rect(card_left, ct + b.u(4), card_right, cb), radius,
                          colour::kWhite},
                FillRect{make_rect(card_left + 1, ct + b.u(4), card_right - 1, ct + b.u(14)),
                         colour::kWhite},
            });
        }
        return cb + b.u(s.margin);
    };

    // Within a height, what gives way: the height floor, then the view's own
    // parts in turn, then the names the host does not act on, which fold
    // into one chip that counts them, then the lines of the operator's
    // texts. The rest is the question itself: when it cannot show, the
    // question is not offered at all.
    Trim trim;
    std::int32_t lines = kConsentRowLines;
    std::size_t shown = chips.size();
    std::optional<Chip> more;
    if (max_height) {
        bool fitted = false;
        for (const Trim& t : kTrims) {
            if (lay_out(t, rows_within(lines), shown, nullptr, false) <= *max_height) {
                trim = t;
                fitted = true;
                break;
            }
        }
        if (!fitted) {
            trim = kTrims.back();
            for (std::size_t n = chips.size(); n-- > acting;) {
                more = more_chip(chips.size() - n);
                if (lay_out(trim, rows_within(lines), n, &*more, false) <= *max_height) {
                    shown = n;
                    fitted = true;
                    break;
                }
            }
        }
        if (!fitted) {
            shown = acting;
            if (chips.size() > acting)
                more = more_chip(chips.size() - acting);
            else
                more.reset();
            while (!fitted && lines > 1) {
                --lines;
                fitted = lay_out(trim, rows_within(lines), shown, more ? &*more : nullptr, false) <=
                         *max_height;
            }
        }
        if (!fitted) {
            (void)b.finish({}, std::nullopt, 0);  // the builder is left empty
            return std::nullopt;
        }
    }

    const Px content = lay_out(trim, rows_within(lines), shown, more ? &*more : nullptr, true);
    Px minimum = tall ? b.u(600) : b.u(520);
    if (max_height)
        minimum = std::min<Px>(minimum, *max_height);
    return b.finish(kesto_title(b.tr("consent.title")), kCmdRefuse, std::max(content, minimum));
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
        // Each text escaped and cut to its share of the one row, so what
        // shows is what was sent, as far as it goes, and the company stays
        // in sight however long the name.
        line =
            b.requester_row(FontRole::Small, s.requester->name, s.requester->company, line_width);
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
