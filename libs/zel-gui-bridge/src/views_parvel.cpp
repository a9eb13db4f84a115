// The Parvel mode's screens: the running session, the finish and the
// access-code offer. The host never shows them.
#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "zel/base/control_escape.hpp"
#include "zel/base/utf8.hpp"
#include "zel/gui_bridge/view_builder.hpp"

namespace zel::gui_bridge {
namespace {

std::string kesto_title(std::string_view rest) {
    return std::string(kProductName) + " — " + std::string(rest);
}

std::string upper_cased(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool ok = true;
        const char32_t cp = base::decode_utf8(text, pos, ok);
        base::append_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))));
    }
    return out;
}

// The notice's value escaped and cut with an ellipsis so that the notice
// takes no more rows than it does with an ellipsis alone for its value.
std::string value_within_rows(const ViewBuilder& b, const Notice& notice, Px width) {
    const base::DisplayText shown = base::display_form(notice.value.value_or(""));
    const std::string& value = shown.text;
    const auto rows_with = [&](std::string v) -> std::optional<Px> {
        const auto text = notice_text(b.language(), Notice{notice.key, std::move(v)});
        if (!text)
            return std::nullopt;
        return b.measure_wrapped(FontRole::Body, *text, width).height;
    };
    const auto own = rows_with("…");
    if (!own)
        return value;  // no text of its own: the view shows its default
    // Never inside an escape.
    const std::vector<std::size_t>& starts = shown.starts;
    // Beyond a row's worth of characters the rest is not measured.
    constexpr std::size_t kMostChars = 1024;
    if (starts.size() <= kMostChars && *rows_with(value) <= *own)
        return value;
    const auto cut = [&](std::size_t kept) { return value.substr(0, starts[kept]) + "…"; };
    std::size_t lo = 0;
    std::size_t hi = std::min(starts.size() - 1, kMostChars);
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (*rows_with(cut(mid)) <= *own)
            lo = mid;
        else
            hi = mid - 1;
    }
    return cut(lo);
}

// The views below stack texts at x = m with width W - 2m on white.
struct Stack {
    ViewBuilder& b;
    Px m;
    Px y;
    void text(std::string_view text, FontRole font, Rgb colour, std::int32_t gap) {
        y += b.add_text(text, font, colour, colour::kWhite, m, y, b.width() - 2 * m) + b.u(gap);
    }
};

}  // namespace

View build_session_view(ViewBuilder& b, const SessionInfo& s) {
    const Px y0 = b.draw_brand_header(true);
    Stack st{b, b.u(24), y0 + b.u(28)};
    st.text(b.tr("session.title"), FontRole::Title, colour::kInk, 8);
    if (s.requester) {
        // One row, each text cut to its share, as the banner shows it.
        st.text(b.requester_row(FontRole::Body, s.requester->name, s.requester->company,
                                b.width() - 2 * st.m),
                FontRole::Body, colour::kMuted, 8);
    }
    st.y += b.u(12);
    b.add_button(kCmdEndSession, b.tr("session.end"), ButtonStyle::Danger, st.m - b.u(3), st.y);
    const Px height = std::max(st.y + b.u(24) + b.u(46), b.u(600));
    return b.finish(kesto_title(b.tr("session.title")), kCmdEndSession, height);
}

View build_finish_view(ViewBuilder& b, const FinishInfo& f) {
    const Px y0 = b.draw_brand_header(true);
    Stack st{b, b.u(24), y0 + b.u(28)};
    const bool failed = f.reason == "unavailable" || f.reason == "network" || f.reason == "clock" ||
                        f.reason == "error";
    st.text(b.tr(failed ? "finish.error" : "finish.title"), FontRole::Title, colour::kInk, 12);
    if (f.reason != "error") {
        st.text(finish_text(b.language(), f.reason), FontRole::Body, colour::kInk, 8);
    }
    if (f.code) {
        st.text(b.outside_row(FontRole::Small,
                              tr_fill(b.language(), "finish.code", {{"code", *f.code}}),
                              b.width() - 2 * st.m, ViewBuilder::Cut::End),
                FontRole::Small, colour::kMuted, 8);
    }
    st.y += b.u(16);
    b.add_button(kCmdClose, b.tr("finish.close"), ButtonStyle::Secondary, st.m - b.u(3), st.y);
    const Px height = std::max(st.y + b.u(24) + b.u(46), b.u(600));
    return b.finish(kesto_title(b.tr("app.pv")), kCmdClose, height);
}

View build_offer_view(ViewBuilder& b, const UiSnapshot& snapshot) {
    const Px y0 = b.draw_brand_header(true);
    const Px m = b.u(24);
    const Px cw = b.width() - 2 * m;
    Stack st{b, m, y0 + b.u(24)};
    const std::optional<OfferInfo>& offer = snapshot.offer;

    st.text(upper_cased(b.tr("offer.yourId")), FontRole::SmallBold, colour::kMuted, 2);
    st.text(offer ? b.outside_row(FontRole::CodeLarge, offer->id_text, cw) : "— — —",
            FontRole::CodeLarge, colour::kInk, 14);
    st.text(upper_cased(b.tr("offer.code")), FontRole::SmallBold, colour::kMuted, 2);
    st.text(offer ? b.outside_row(FontRole::CodeMedium, offer->code_text, cw) : "—",
            FontRole::CodeMedium, colour::kAccent, 20);

    // The hint box with its teal bar on the left.
    const std::string_view hint = b.tr("offer.hint");
    const Px hint_width = b.width() - 2 * m - b.u(16) - b.u(16) - b.u(4);
    const Px h = b.measure_wrapped(FontRole::BodyBold, hint, hint_width).height;
    const Px box_bottom = st.y + h + b.u(2) + b.u(28);
    b.add_shape(RoundRect{std::nullopt, make_rect(m, st.y, b.width() - m, box_bottom), px32(b.u(6)),
                          colour::kPanel});
    b.add_shape(FillRect{make_rect(m, st.y, m + b.u(4), box_bottom), colour::kTeal});
    b.add_text(hint, FontRole::BodyBold, colour::kInk, colour::kPanel, m + b.u(16) + b.u(4),
               st.y + b.u(14), hint_width);
    st.y = box_bottom + b.u(16);

    if (offer) {
        st.text(
            tr_fill(b.language(), "offer.validity", {{"minutes", std::to_string(offer->minutes)}}),
            FontRole::Small, colour::kMuted, 14);
    }

    // The status line behind a teal dot. A notice's value comes from
    // outside: cut so that it adds no row to the notice's own text.
    const Px status_width = cw - b.u(10) - b.u(10);
    std::optional<std::string> status;
    if (snapshot.notice) {
        Notice notice = *snapshot.notice;
        if (notice.value)
            notice.value = value_within_rows(b, notice, status_width);
        status = notice_text(b.language(), notice);
    }
    if (!status) {
        status = std::string(b.tr(offer ? "offer.waiting" : "offer.loading"));
    }
    const Px dot_top = st.y + (b.u(20) - b.u(10)) / 2;
    b.add_shape(Ellipse{make_rect(m, dot_top, m + b.u(10), dot_top + b.u(10)), colour::kTeal});
    Px y = st.y + b.add_text(*status, FontRole::Body, colour::kInk, colour::kWhite, m + 2 * b.u(10),
                             st.y, status_width);

    const std::string_view anti_scam = b.tr("offer.antiScam");
    y += b.u(24) + b.u(2) + b.u(28) +
         b.measure_wrapped(FontRole::Small, anti_scam, b.width() - b.u(48)).height;
    const Px height = std::max(y, b.u(600));
    b.add_footer(anti_scam, colour::kWarningText, height);
    return b.finish(kesto_title(b.tr("app.pv")), std::nullopt, height);
}

bool looks_like_link(std::string_view text, std::string_view vendor_domain) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if ((!vendor_domain.empty() && lower.find(vendor_domain) != std::string::npos) ||
        lower.find("http") != std::string::npos || lower.find("://") != std::string::npos) {
        return true;
    }
    // A dotted quad: a maximal run of digits and dots that splits at every
    // dot into exactly four parts of one to three characters.
    const auto quad_char = [](char c) { return c == '.' || (c >= '0' && c <= '9'); };
    std::size_t i = 0;
    while (i < lower.size()) {
        if (!quad_char(lower[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < lower.size() && quad_char(lower[end])) {
            ++end;
        }
        const std::string_view run(lower.data() + i, end - i);
        int parts = 0;
        bool fits = true;
        std::size_t from = 0;
        while (fits) {
            const std::size_t dot = run.find('.', from);
            const std::size_t len = (dot == std::string_view::npos ? run.size() : dot) - from;
            fits = len >= 1 && len <= 3 && ++parts <= 4;
            if (dot == std::string_view::npos) {
                break;
            }
            from = dot + 1;
        }
        if (fits && parts == 4) {
            return true;
        }
        i = end;
    }
    return false;
}

}  // namespace zel::gui_bridge
