// The host, consent and banner windows drawn with the real fonts in the three
// languages at 96 and 192 dpi. Each picture is written under the build tree
// (renders/) so it can be looked at.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "render_snapshot.hpp"
#include "shown_text.hpp"
#include "zel/base/control_escape.hpp"
#include "zel/base/utf8.hpp"
#include "zel/gui_bridge/pango_measurer.hpp"
#include "zel/gui_bridge/view_builder.hpp"

namespace zel::gui_bridge {
namespace {

namespace fs = std::filesystem;

constexpr Rgb kWhite = 0xFFFFFF;

// Creates the directory on each call, which does nothing when it exists, so callers can write into
// the path at once.
fs::path out_dir() {
    fs::path dir = ZEL_RENDER_OUT_DIR;
    fs::create_directories(dir);
    return dir;
}

// Whatever is neither English nor Spanish gets "pt". The code ends up in picture names and in the
// names of the parameterised tests.
const char* language_code(Language l) {
    return l == Language::English ? "en" : l == Language::Spanish ? "es" : "pt";
}

HostStatus sample_host() {
    return {"SUPORTE-RECEPCAO-01", "Clínica Boa Vista Ltda.", "dev_7Q2M9XK4PA", true, true};
}

// In field order: name, e-mail, company, permissions, id 1, a timeout of 60 seconds and the
// unattended flag.
ConsentPrompt sample_prompt(bool unattended) {
    return {"Mariana Albuquerque",
            "mariana.albuquerque@suporte.example",
            "Acme Suporte Técnico",
            {"view", "keyboard", "mouse", "clipboard", "files"},
            1,
            60,
            unattended};
}

SessionInfo sample_session() {
    return {{"view", "mouse"}, Requester{"Mariana Albuquerque", "m@example", "Acme Suporte"}};
}

// Finds a button by its command id and, on request, hands back its index for use as `pressed`. The
// reference points into the record and lives no longer than it. For an unknown id the test is
// marked failed and an empty static control is returned, so the caller can go on; `index` is then
// left untouched.
const ButtonControl& button(const WindowPaint& record, std::uint32_t id,
                            std::size_t* index = nullptr) {
    for (std::size_t i = 0; i < record.buttons.size(); ++i) {
        if (record.buttons[i].id == id) {
            if (index != nullptr)
                *index = i;
            return record.buttons[i];
        }
    }
    ADD_FAILURE() << "no button " << id;
    static const ButtonControl none;
    return none;
}

// Inside the button's body, left of its centred label.
Rgb body_colour(const ImageSurface& image, const ButtonControl& b, std::uint32_t dpi) {
    // The outer 3 units of a button's rect belong to the focus ring and its gap. Another 6 units
    // lead past the border into the padding: at 96 dpi that is the pixel at left + 9, halfway
    // down.
    const std::int32_t mid = (b.rect.top + b.rect.bottom) / 2;
    return image.rgb(b.rect.left + scale_units(3, dpi) + scale_units(6, dpi), mid);
}

// Every block holds its measured text, every label and button label fits,
// and everything lies inside the window. `one_line_ok` names blocks one line
// high whose text may be longer (they end in an ellipsis).
void expect_no_overflow(const Rendered& r, std::uint32_t dpi, bool one_line_ok = false) {
    PangoMeasurer m;
    // The limits come from the record and not from the picture, because the picture of a very tall
    // view is cut at kMaxSurfaceSide while its blocks are still laid out below that.
    const Rect window{0, 0, r.record.width, r.record.height};
    const auto inside = [&](const Rect& x) {
        return x.left >= window.left && x.top >= window.top && x.right <= window.right &&
               x.bottom <= window.bottom;
    };
    for (const TextBlock& b : r.view.texts) {
        SCOPED_TRACE(b.text.substr(0, 60));
        EXPECT_TRUE(inside(b.rect));
        // Measured again at the block's own width, so a block that was given too few lines for its
        // text shows up as a height larger than its rect.
        const TextSize size = m.measure_wrapped(b.font, dpi, b.text, b.rect.width());
        EXPECT_LE(size.width, b.rect.width());
        // A block counts as one line when its rect is no higher than a line of its font plus 2
        // units of slack. Only such blocks are excused from the height check, and only when the
        // caller asks for it; their width is still checked.
        const bool one_line =
            b.rect.height() <= m.measure_text(b.font, dpi, "Ag").height + scale_units(2, dpi);
        if (!(one_line_ok && one_line)) {
            EXPECT_LE(size.height, b.rect.height());
        }
    }
    for (const Shape& s : r.view.shapes) {
        if (const auto* label = std::get_if<Label>(&s)) {
            // Labels are measured unwrapped: they are drawn on a single line, so the full width of
            // the text has to fit.
            const TextSize size = m.measure_text(label->font, dpi, label->text);
            EXPECT_LE(size.width, label->rect.width()) << label->text;
            EXPECT_LE(size.height, label->rect.height()) << label->text;
        }
    }
    for (const ButtonSpec& b : r.view.buttons) {
        EXPECT_TRUE(inside(b.rect)) << b.label;
        // The label has to fit between the 3-unit margins on both sides, not merely inside the
        // rect.
        const std::int32_t body = b.rect.width() - 2 * scale_units(3, dpi);
        EXPECT_LE(m.measure_text(FontRole::ButtonText, dpi, b.label).width, body) << b.label;
    }
}

// Lays out and paints one window through the same entry point for every caller. The snapshot is
// taken by value, so a test can go on changing its own copy between two renders without touching
// an earlier result.
Rendered render(RenderWindow window, Language language, std::uint32_t dpi, UiSnapshot snapshot) {
    PangoMeasurer m;
    RenderRequest request{window, language, dpi, std::move(snapshot)};
    auto rendered = render_window(request, m);
    EXPECT_TRUE(rendered.has_value()) << rendered.error();
    return std::move(*rendered);
}

// A picture that can't be written fails the test but doesn't stop it, so the checks on the layout
// still run.
void save(const Rendered& r, const std::string& name) {
    const auto written = r.image.write_png((out_dir() / (name + ".png")).string());
    EXPECT_TRUE(written.has_value()) << written.error();
}

struct Lang {
    Language language;
    std::uint32_t dpi;
};

class Render : public ::testing::TestWithParam<Lang> {
  protected:
    // Gives names such as "host-pt-96", so the six parameter sets write six different files for
    // each view.
    std::string name(const std::string& view) const {
        return view + "-" + language_code(GetParam().language) + "-" +
               std::to_string(GetParam().dpi);
    }
};

TEST_P(Render, HostView) {
    const auto [language, dpi] = GetParam();
    UiSnapshot s;
    s.host_mode = true;
    s.host = sample_host();
    const Rendered r = render(RenderWindow::Main, language, dpi, s);
    save(r, name("host"));
    // Sizes are compared after scaling: 440 units are 440 pixels at 96 dpi and 880 at 192.
    EXPECT_EQ(r.image.width(), scale_units(440, dpi));
    EXPECT_EQ(r.image.height(), r.view.height);
    EXPECT_GE(r.view.height, scale_units(460, dpi));
    EXPECT_EQ(r.image.rgb(1, 1), kWhite);
    // Two pixels in from the bottom right corner, where the footer's panel colour must reach. A
    // view whose footer stopped short of the window's edge would show white here.
    EXPECT_EQ(r.image.rgb(r.image.width() - 2, r.image.height() - 2),
              colour::kPanel);  // footer band
    expect_no_overflow(r, dpi);

    // With host mode on but no host data the window shows its loading state. That has so little
    // content that the minimum height of 460 units decides, hence the exact comparison where the
    // filled view only has a lower bound.
    UiSnapshot loading;
    loading.host_mode = true;
    const Rendered l = render(RenderWindow::Main, language, dpi, loading);
    save(l, name("host-loading"));
    EXPECT_EQ(l.view.height, scale_units(460, dpi));
    expect_no_overflow(l, dpi);
}

TEST_P(Render, ConsentView) {
    const auto [language, dpi] = GetParam();
    UiSnapshot s;
    s.host_mode = true;
    s.host = sample_host();
    // The host stays set as well: with both present the main window is expected to show the
    // question.
    s.prompt = sample_prompt(true);
    Rendered r = render(RenderWindow::Main, language, dpi, s);
    save(r, name("consent"));
    expect_no_overflow(r, dpi);
    EXPECT_EQ(r.image.rgb(1, 1), kWhite);

    // The accent band shows 4 units above the white card.
    const auto* band = std::get_if<RoundRect>(&r.view.shapes.at(0));
    ASSERT_NE(band, nullptr);
    // The middle column stays clear of the rounded corners, where the band's colour would start
    // lower than its rect does.
    const std::int32_t x = r.image.width() / 2;
    const std::int32_t ct = band->rect.top;
    EXPECT_EQ(r.image.rgb(x, ct - 1), kWhite);
    for (std::int32_t y = ct; y < ct + scale_units(4, dpi); ++y)
        EXPECT_EQ(r.image.rgb(x, y), colour::kAccent) << y;
    // At 96 dpi rows ct to ct + 3 carry the accent and ct + 4 is already the card; at 192 dpi the
    // band is 8 rows high.
    EXPECT_EQ(r.image.rgb(x, ct + scale_units(4, dpi)), kWhite);

    // Allow is primary; refuse has the focus.
    std::size_t allow = 0;
    // The index of the allow button is kept because it is set as `pressed` further down; the
    // reference stays valid, as the record's buttons are not changed in between.
    const ButtonControl& a = button(r.record, kCmdAllow, &allow);
    const ButtonControl& d = button(r.record, kCmdRefuse);
    EXPECT_EQ(body_colour(r.image, a, dpi), kAccent);
    EXPECT_EQ(body_colour(r.image, d, dpi), kWhite);
    EXPECT_EQ(focused_command(r.record), kCmdRefuse);
    // Single columns are checked only at 96 dpi, where a unit is a pixel. From the left edge: two
    // columns of focus ring, one white gap, then the button's own outline, with white outside the
    // ring.
    if (dpi == 96) {
        const std::int32_t mid = (d.rect.top + d.rect.bottom) / 2;
        EXPECT_EQ(r.image.rgb(d.rect.left, mid), kAccent);
        EXPECT_EQ(r.image.rgb(d.rect.left + 1, mid), kAccent);
        EXPECT_EQ(r.image.rgb(d.rect.left + 2, mid), kWhite);
        EXPECT_EQ(r.image.rgb(d.rect.left + 3, mid), kAccent);  // the focused outline
        EXPECT_EQ(r.image.rgb(d.rect.left - 1, mid), kWhite);
    }
    // Set directly rather than through press(), which would also move the focus to the allow
    // button. This way only the pressed look differs from the first picture.
    r.record.pressed = allow;
    const ImageSurface pressed = paint_window(&r.record, r.record.width, r.record.height);
    EXPECT_EQ(body_colour(pressed, a, dpi), kAccentPressed);

    // The countdown static is the flagged block, and rewriting it repaints.
    ASSERT_TRUE(r.record.countdown.has_value());
    // True means that a flagged static took the new text. The call edits the record alone: the
    // block keeps the rect it was laid out with, and the change shows at the next paint.
    EXPECT_TRUE(
        set_countdown_text(r.record, tr_fill(language, "consent.countdown", {{"seconds", "7"}})));
}

TEST_P(Render, SessionBanner) {
    const auto [language, dpi] = GetParam();
    UiSnapshot s;
    s.host_mode = true;
    s.session = sample_session();
    Rendered r = render(RenderWindow::Indicator, language, dpi, s);
    save(r, name("banner"));
    // The banner has a fixed size of 400 by 68 units, whatever the requester's name is, so both
    // sides are compared exactly.
    EXPECT_EQ(r.image.width(), scale_units(400, dpi));
    EXPECT_EQ(r.image.height(), scale_units(68, dpi));
    expect_no_overflow(r, dpi);
    EXPECT_EQ(r.image.rgb(1, 1), kWhite);
    std::size_t end = 0;
    const ButtonControl& b = button(r.record, kCmdEndSession, &end);
    EXPECT_EQ(body_colour(r.image, b, dpi), kDanger);
    // The index points into the record painted on the next line; the first picture, already
    // checked, keeps the unpressed colour.
    r.record.pressed = end;
    EXPECT_EQ(body_colour(paint_window(&r.record, r.record.width, r.record.height), b, dpi),
              kDangerPressed);

    // The banner must also be drawable for a session without a requester. Here it is only rendered
    // and saved: render() itself reports it when no view comes back.
    s.session->requester.reset();
    save(render(RenderWindow::Indicator, language, dpi, s), name("banner-alone"));
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndDpi, Render,
                         ::testing::Values(Lang{Language::Portuguese, 96},
                                           Lang{Language::English, 96}, Lang{Language::Spanish, 96},
                                           Lang{Language::Portuguese, 192},
                                           Lang{Language::English, 192},
                                           Lang{Language::Spanish, 192}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter's name, so the two parts are joined by "_" here and not
                             // by the "-" of the picture names.
                             return std::string(language_code(info.param.language)) + "_" +
                                    std::to_string(info.param.dpi);
                         });

// `what` serves as the test's name and as part of the picture's file name, so it has to be unique
// and made of letters, digits and underscores.
struct Hostile {
    const char* what;
    std::string text;
};

// Piles 900 combining marks on the last letter: 1,800 bytes that add almost no width, so neither a
// byte count nor a character count says how much room the text takes.
std::string combining_pile() {
    std::string s = "Zoë";
    for (int i = 0; i < 300; ++i)
        s += "\u0301\u0316\u0334";
    return s;
}

// 40,000 bytes with a possible break after each word, the opposite of the "huge" text, which has
// no break at all.
std::string many_words() {
    std::string s;
    for (int i = 0; i < 5000; ++i)
        s += "palavra ";
    return s;
}

class RenderHostile : public ::testing::TestWithParam<Hostile> {};

// Puts one awkward text into every free field of the host view, the consent question and the
// banner, and expects each view to stay inside its window. The 300 permissions are there to make
// the question far longer than any screen.
TEST_P(RenderHostile, NamesAndHundredsOfPermissionsLayOutInside) {
    const Hostile& c = GetParam();
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) {
        // A third of the entries repeat "keyboard", a third repeat "view" and a third are unknown
        // names that are all different, such as "permissão-1" and "permissão-4". So repeated,
        // known and unknown names meet in one list.
        many.push_back(i % 3 == 0   ? "keyboard"
                       : i % 3 == 1 ? "permissão-" + std::to_string(i)
                                    : "view");
    }
    for (std::uint32_t dpi : {96u, 192u}) {
        SCOPED_TRACE(dpi);
        // One snapshot is filled step by step: host, then prompt, then session. The earlier parts
        // stay in place, so each render also shows that the newer part is the one its window
        // draws.
        UiSnapshot s;
        s.host_mode = true;
        s.host = HostStatus{c.text, c.text, c.text, false, false};
        const Rendered host = render(RenderWindow::Main, Language::Portuguese, dpi, s);
        expect_no_overflow(host, dpi);
        s.prompt = ConsentPrompt{c.text, c.text, c.text, many, 7, 60, true};
        const Rendered consent = render(RenderWindow::Main, Language::English, dpi, s);
        expect_no_overflow(consent, dpi);
        // The layout may be taller than a surface is allowed to be. The view keeps its full height
        // and only the picture is limited, which is why expect_no_overflow goes by the record.
        EXPECT_EQ(consent.image.height(), std::min(consent.view.height, kMaxSurfaceSide));
        s.session = SessionInfo{{"view"}, Requester{c.text, c.text, c.text}};
        const Rendered banner = render(RenderWindow::Indicator, Language::Spanish, dpi, s);
        // The banner's lines are cut rather than wrapped, so a block of one line is excused from
        // the wrapped height check.
        expect_no_overflow(banner, dpi, /*one_line_ok=*/true);
        // Pictures are kept for 96 dpi only; the file names carry no dpi, so a second set would
        // overwrite the first.
        if (dpi == 96) {
            save(host, std::string("hostile-host-") + c.what);
            save(consent, std::string("hostile-consent-") + c.what);
            save(banner, std::string("hostile-banner-") + c.what);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RenderHostile,
    ::testing::Values(Hostile{"huge", std::string(100000, 'W')}, Hostile{"words", many_words()},
                      Hostile{"empty", ""},
                      Hostile{"rtl",
                              "\u05d3\u05d5\u05d3 \u05db\u05d4\u05df \u0645\u062d\u0645\u062f "
                              "\u0639\u0628\u062f \u0627\u0644\u0644\u0647"},
                      Hostile{"combining", combining_pile()},
                      Hostile{"invalid_utf8", std::string("Jo\xc3\x28o \xff\xfe Silva \xe2\x82")}),
    [](const auto& info) { return std::string(info.param.what); });

// The consent view as the window lays it out inside its work area, whatever
// the operator sends: the five names the host acts on among sixty others, a
// name of thirty line breaks, and both with the warning box, at two DPIs and
// three heights. The acting chips are always drawn and the buttons stay in
// view; the other names may fold into the count chip.
std::optional<View> consent_within(const ConsentPrompt& p, std::uint32_t dpi,
                                   std::int32_t max_height) {
    // Each call builds its own measurer and builder, so one case can't influence the next. The
    // result is an optional, which callers have to check before they use the view.
    PangoMeasurer m;
    ViewBuilder b(m, dpi, scale_units(kMainWidthUnits, dpi), Language::Portuguese);
    return fit_consent_view(b, p, false, max_height);
}

// Returns 65 names in sorted order. "a59" sorts before "clipboard", so the five acting names take
// places 60 to 64, and a layout that simply drew the first chips that fit would lose them.
std::vector<std::string> sixty_and_the_five() {
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i)
        names.push_back(fmt::format("a{:02}", i));
    for (const char* acting : {"clipboard", "files", "keyboard", "mouse", "view"})
        names.push_back(acting);
    // The session's order: ascending, so the acting names come last.
    std::sort(names.begin(), names.end());
    return names;
}

// Laid out as it stands, this would be a block of 31 lines; the views are expected to show it
// without a single line break.
std::string thirty_breaks() {
    return "Suporte" + std::string(30, '\n');
}

// The Portuguese chip labels of clipboard, files, keyboard, mouse and view, in that order.
// consent_within lays out in Portuguese, so the two have to change together.
const std::vector<std::string> kActingTexts{"Área de transferência", "Arquivos", "Teclado", "Mouse",
                                            "Ver a tela"};

// One case: laid out, painted, written as a PNG and checked.
void check_within(const char* what, const ConsentPrompt& prompt, std::uint32_t dpi,
                  std::int32_t max_height) {
    // The ASSERT macros below return from this function only. The caller's test goes on to its
    // next case, and the trace names the case that failed.
    SCOPED_TRACE(fmt::format("{} at {} dpi in {} px", what, dpi, max_height));
    const auto fitted = consent_within(prompt, dpi, max_height);
    ASSERT_TRUE(fitted.has_value());
    // Goes through the record and the painter as the window does, so the checks below can compare
    // the layout with actual pixels.
    WindowPaint record = build_controls(*fitted, scale_units(kMainWidthUnits, dpi), dpi);
    ImageSurface picture = paint_window(&record, record.width, record.height);
    // The view is copied, while record and picture are moved in once painting is done. The
    // references taken next point into `r`, which lives to the end of the function.
    const Rendered r{*fitted, std::move(record), std::move(picture)};
    const View& v = r.view;
    const ImageSurface& image = r.image;
    const auto written = image.write_png(
        (out_dir() / fmt::format("consent-within-{}-{}dpi-{}px.png", what, dpi, max_height))
            .string());
    EXPECT_TRUE(written.has_value()) << written.error();

    EXPECT_LE(v.height, max_height);
    EXPECT_EQ(image.height(), v.height);
    // Two buttons are expected, and the checks below use the first one's top as the line that
    // chips and countdown must stay above.
    ASSERT_EQ(v.buttons.size(), 2u);
    for (const ButtonSpec& b : v.buttons) {
        EXPECT_GE(b.rect.top, 0) << b.label;
        EXPECT_LE(b.rect.bottom, v.height) << b.label;
    }
    EXPECT_EQ(body_colour(image, button(r.record, kCmdAllow), dpi), kAccent);

    // Each acting name on its own chip, painted inside the picture.
    std::vector<const TextBlock*> chips;
    // Only chips are centred among this view's texts, so the flag is enough to pick them out. The
    // pointers go into `r.view`, which is const and so can't move them.
    for (const TextBlock& t : v.texts)
        if (t.centred)
            chips.push_back(&t);
    for (const std::string& text : kActingTexts) {
        const auto at = std::find_if(chips.begin(), chips.end(),
                                     [&](const TextBlock* t) { return t->text == text; });
        if (at == chips.end()) {
            ADD_FAILURE() << "no chip " << text;
            continue;
        }
        const Rect& c = (*at)->rect;
        EXPECT_LE(c.bottom, v.height) << text;
        // Strictly above the buttons: a chip that merely ended inside the window could still be
        // painted under them.
        EXPECT_LT(c.bottom, v.buttons[0].rect.top) << text;
        // The chip's panel just left of its text.
        EXPECT_EQ(image.rgb(c.left - scale_units(7, dpi), (c.top + c.bottom) / 2), colour::kPanel)
            << text;
    }
    // The acting chips come first; every other name is shown or counted.
    ASSERT_GE(chips.size(), 5u);
    // The first five chips must be acting names, in whatever order, so that folding the rest can't
    // push one of them out.
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NE(std::find(kActingTexts.begin(), kActingTexts.end(), chips[i]->text),
                  kActingTexts.end())
            << chips[i]->text;
    // Relies on the prompt holding all five acting names exactly once; with fewer than five
    // entries the subtraction would wrap.
    const std::size_t others = prompt.permissions.size() - 5;
    // Fewer chips than names means that the last chip is a count. With 60 others, 26 chips are
    // five acting ones, 20 others and the count, which must then read "+40": 26 - 6 + 40 = 60.
    if (chips.size() - 5 < others) {
        const std::string& more = chips.back()->text;
        ASSERT_TRUE(more.starts_with("+")) << more;
        // stoul reads the digits after the plus sign and stops at the first character that is not
        // one, so words after the number do no harm.
        EXPECT_EQ(chips.size() - 6 + std::stoul(more.substr(1)), others);
    } else {
        EXPECT_EQ(chips.size() - 5, others);
    }

    // The countdown inside the card, above the buttons.
    const auto countdown = std::find_if(v.texts.begin(), v.texts.end(),
                                        [](const TextBlock& t) { return t.countdown; });
    // ASSERT and not EXPECT, because the iterator is dereferenced on the next line.
    ASSERT_NE(countdown, v.texts.end());
    EXPECT_LE(countdown->rect.bottom, v.buttons[0].rect.top);
    EXPECT_GE(countdown->rect.top, 0);

    // No text lays out past the picture, and none breaks a line.
    expect_no_overflow(r, dpi);
    for (const TextBlock& t : v.texts)
        EXPECT_EQ(t.text.find('\n'), std::string::npos) << t.text.substr(0, 40);
}

// Runs 18 layouts: three prompts, two scales and three heights. The heights are scaled with the
// dpi, so each pair of runs offers the same room in units and should differ only by rounding.
TEST(RenderConsentWithin, TheActingChipsAreDrawnAndTheButtonsStayInView) {
    const std::vector<std::string> five{"clipboard", "files", "keyboard", "mouse", "view"};
    struct Case {
        const char* what;
        ConsentPrompt prompt;
    };
    const Case cases[] = {
        {"sixty-others",
         {"Ana Souza", "ana@example.com", "ACME", sixty_and_the_five(), 1, 60, false}},
        {"thirty-breaks", {thirty_breaks(), "ana@example.com", "ACME", five, 1, 60, false}},
        {"both-unattended",
         {thirty_breaks(), thirty_breaks(), thirty_breaks(), sixty_and_the_five(), 1, 60, true}},
    };
    for (const Case& c : cases)
        for (const std::uint32_t dpi : {96u, 192u})
            // Work areas of 700, 860 and 1040 lines at 96 dpi, scaled.
            for (const std::int32_t units : {700, 860, 1040})
                check_within(c.what, c.prompt, dpi, scale_units(units, dpi));
}

// On common screens a plain request is offered whole: a 1280 x 800 laptop
// at 150 %, a 1920 x 1080 screen at 200 %, and a small one at 100 %, each
// less its taskbar.
TEST(RenderConsentWithin, APlainRequestIsOfferedOnCommonScreens) {
    const std::vector<std::string> five{"clipboard", "files", "keyboard", "mouse", "view"};
    struct Case {
        std::uint32_t dpi;
        std::int32_t work_area;
        bool unattended;
    };
    // The heights are physical pixels and are passed on unscaled. 760 pixels at 144 dpi are about
    // 507 units and 1032 at 192 dpi are 516, so the three screens offer nearly the same room.
    for (const Case c : {Case{144, 760, false}, Case{192, 1032, false}, Case{96, 516, false},
                         Case{192, 1032, true}}) {
        const ConsentPrompt p{"Mariana Albuquerque",
                              "mariana.albuquerque@suporte.example",
                              "Acme Suporte Técnico",
                              five,
                              1,
                              60,
                              c.unattended};
        check_within(c.unattended ? "plain-unattended" : "plain", p, c.dpi, c.work_area);
        // Laid out again because check_within keeps its view to itself.
        const auto fitted = consent_within(p, c.dpi, c.work_area);
        ASSERT_TRUE(fitted.has_value());
        // What the person must read before "Permitir" is all there; the
        // e-mail, longer than its row, keeps its domain.
        const auto email =
            std::find_if(fitted->texts.begin(), fitted->texts.end(),
                         [](const TextBlock& t) { return t.text.starts_with("mariana."); });
        // Found by its beginning, so the first part of the address has survived the cut too, and
        // not only the domain checked next.
        ASSERT_NE(email, fitted->texts.end());
        EXPECT_TRUE(email->text.ends_with("@suporte.example")) << email->text;
        // These are compared for equality, not by their beginning: a cut or an ellipsis in any of
        // them fails the test. The countdown must show the full 60 seconds of the prompt.
        std::vector<std::string> wanted{
            "Mariana Albuquerque", "Acme Suporte Técnico",
            std::string(tr(Language::Portuguese, "consent.verified")),
            std::string(tr(Language::Portuguese, "consent.permissions")),
            tr_fill(Language::Portuguese, "consent.countdown", {{"seconds", "60"}})};
        if (c.unattended)
            wanted.emplace_back(tr(Language::Portuguese, "consent.unattended"));
        for (const std::string& text : wanted) {
            // Searches all blocks and leaves their order open, since only the presence of the
            // whole text matters here.
            EXPECT_TRUE(std::any_of(fitted->texts.begin(), fitted->texts.end(),
                                    [&](const TextBlock& t) { return t.text == text; }))
                << text << " at " << c.dpi << " dpi in " << c.work_area << " px";
        }
    }
}

// The ink rows of the picture within [left, right) x [top, bottom), as runs
// of consecutive rows holding a pixel that is not `paper`; the rules between
// the consent view's rows are no text's ink.
std::vector<std::pair<std::int32_t, std::int32_t>> ink_bands(const ImageSurface& image,
                                                             std::int32_t left, std::int32_t right,
                                                             std::int32_t top, std::int32_t bottom,
                                                             Rgb paper = kWhite) {
    // Each pair is half-open like the ranges passed in: ink on rows 3, 4, 5 and 9 gives [3, 6) and
    // [9, 10). Lines of text count as separate bands only while at least one row without ink lies
    // between them.
    std::vector<std::pair<std::int32_t, std::int32_t>> bands;
    for (std::int32_t y = top; y < bottom; ++y) {
        bool ink = false;
        // Stops at the first pixel of ink, as one is enough to settle the row.
        for (std::int32_t x = left; x < right && !ink; ++x)
            ink = image.rgb(x, y) != paper && image.rgb(x, y) != colour::kLine;
        if (!ink)
            continue;
        // The last band ended exactly at this row, so the row continues it; otherwise a blank row
        // lay in between and a new band starts.
        if (!bands.empty() && bands.back().second == y)
            bands.back().second = y + 1;
        else
            bands.emplace_back(y, y + 1);
    }
    return bands;
}

// The block holds the raw text escaped, whole or cut with an ellipsis.
void expect_shown_escaped(const std::string& shown, const std::string& raw) {
    // The expected text is escaped first, so a value that was drawn raw fails even when nothing
    // was cut.
    const std::string escaped = base::escape_controls(raw);
    if (shown == escaped)
        return;
    // Cut: the text's beginning before the ellipsis, its end after it.
    const std::size_t at = shown.find("…");
    // A text that differs from the whole and has no ellipsis can't be a cut of it; the substr
    // calls below also need a real position.
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_TRUE(escaped.starts_with(shown.substr(0, at))) << shown;
    // The ellipsis takes three bytes in UTF-8, hence at + 3. For a text cut at its end nothing
    // follows it, and the empty rest matches.
    EXPECT_TRUE(escaped.ends_with(shown.substr(at + 3))) << shown;
}

// The lines of ink inside each block, in order: every band in the region
// must lie inside one of them.
std::vector<std::size_t> lines_in(const std::vector<std::pair<std::int32_t, std::int32_t>>& bands,
                                  const std::vector<const TextBlock*>& blocks) {
    // Starts with zero for each block, so a block without any ink is reported as 0 lines instead
    // of being left out.
    std::vector<std::size_t> lines(blocks.size());
    for (const auto& [from, to] : bands) {
        const auto in = std::find_if(blocks.begin(), blocks.end(), [&](const TextBlock* b) {
            // The band has to lie inside the block entirely. Ink that runs from one block into the
            // next fits neither and is reported as a failure.
            return from >= b->rect.top && to <= b->rect.bottom;
        });
        if (in == blocks.end()) {
            ADD_FAILURE() << "ink outside every value at [" << from << ", " << to << ")";
            continue;
        }
        // The distance from the beginning is the block's index, so the counts come back in the
        // order the caller listed the blocks.
        ++lines[static_cast<std::size_t>(in - blocks.begin())];
    }
    return lines;
}

// How many lines a block of the role is laid out on.
std::size_t block_lines(const TextBlock& b, std::uint32_t dpi) {
    PangoMeasurer m;
    const std::int32_t line = m.measure_text(b.font, dpi, "Ag").height;
    // Takes off the 2 units of slack and rounds to the nearest whole line. With 20-pixel lines at
    // 96 dpi a height of 62 gives (62 - 2 + 10) / 20 = 3, and a height of 57 still gives 3.
    return static_cast<std::size_t>((b.rect.height() - scale_units(2, dpi) + line / 2) / line);
}

// Names that would add rows, reverse a word or hide characters, at 96 dpi in
// a 1040-px work area, where the whole view fits: each value is drawn
// escaped in its own rows, within the bound, and nothing else is drawn in
// the value column.
TEST(RenderOutsideText, TheOperatorsRowsAreDrawnEscapedWithinTheirBound) {
    struct Case {
        const char* what;
        ConsentPrompt prompt;
    };
    const std::vector<std::string> five{"clipboard", "files", "keyboard", "mouse", "view"};
    // The first name imitates the rows that follow it, down to the line about verified data. The
    // others use marks that change the reading direction or take no room, so that the drawn text
    // would differ from the stored one.
    const Case cases[] = {
        {"fake-rows",
         {"Mariana\nana@banco.example\nBanco Oficial S.A.\nDados verificados pela KESTO",
          "mariana@suporte.example", "Acme", five, 1, 60, false}},
        {"bidi-override",
         {"Mariana", "mariana@suporte.example", "Suporte \u202Eetnegru\u202C Técnico", five, 1, 60,
          false}},
        {"isolates-and-zero-width",
         {"Ana \u2067Souza\u2069", "ana\u2066@\u2069suporte\u2068.example\u2069",
          "B\u200Ba\u200Dn\u2060c\uFEFFo Oficial", five, 1, 60, false}},
    };
    constexpr std::uint32_t dpi = 96;
    constexpr std::int32_t work_area = 1040;
    PangoMeasurer m;
    // BodyBold, because the three value blocks are set in it and their bound is counted in its
    // lines.
    const std::int32_t one_line = m.measure_text(FontRole::BodyBold, dpi, "Ag").height;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fitted = consent_within(c.prompt, dpi, work_area);
        ASSERT_TRUE(fitted.has_value());
        const View& v = *fitted;
        WindowPaint record = build_controls(v, scale_units(kMainWidthUnits, dpi), dpi);
        const ImageSurface image = paint_window(&record, record.width, record.height);
        const auto written =
            image.write_png((out_dir() / fmt::format("outside-text-{}.png", c.what)).string());
        EXPECT_TRUE(written.has_value()) << written.error();

        for (const TextBlock& t : v.texts) {
            // raw_control is asked about every text of the view, not only the three values, so a
            // raw character can't slip in through a line that is built around one.
            const auto cp = raw_control(t.text);
            EXPECT_FALSE(cp.has_value()) << base::escape_controls(t.text);
        }
        // The three values, in the value column (x from 104 units on).
        const std::string* raw[] = {&c.prompt.name, &c.prompt.email, &c.prompt.company};
        std::vector<const TextBlock*> values;
        // Picks the values by position and font alone: 40 + 104 = 144 units from the left. They
        // come in the order of the layout, which has to be name, e-mail, company to match `raw`.
        for (const TextBlock& t : v.texts)
            if (t.rect.left == scale_units(40 + 104, dpi) && t.font == FontRole::BodyBold)
                values.push_back(&t);
        ASSERT_EQ(values.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            expect_shown_escaped(values[i]->text, *raw[i]);
            // A long value may take further lines, but no more than kConsentRowLines, so it can't
            // push the rest of the question down without limit.
            EXPECT_LE(values[i]->rect.height(), kConsentRowLines * one_line + scale_units(2, dpi))
                << values[i]->text;
        }
        // One line "Dados verificados pela KESTO…": the view's own.
        EXPECT_EQ(std::count_if(v.texts.begin(), v.texts.end(),
                                [](const TextBlock& t) {
                                    // The forged line in the first case stays inside the name's
                                    // block, which begins with "Mariana", so it isn't counted. A
                                    // second block with this beginning would mean that the name
                                    // had got a row of its own.
                                    return t.text.starts_with("Dados verificados pela KESTO");
                                }),
                  1);

        // In the picture: in the value column between the lead and the
        // verified line, each value's lines of ink inside its own rows.
        const auto verified = std::find_if(v.texts.begin(), v.texts.end(), [](const TextBlock& t) {
            return t.text.starts_with("Dados verificados pela KESTO");
        });
        ASSERT_NE(verified, v.texts.end());
        // The strip runs from the top of the first value to the top of the verified line and is as
        // wide as the value column, so the labels on the left stay out of it.
        const auto bands = ink_bands(image, values[0]->rect.left, values[0]->rect.right,
                                     values[0]->rect.top, verified->rect.top);
        const std::vector<std::size_t> lines = lines_in(bands, values);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(lines[i], block_lines(*values[i], dpi)) << values[i]->text;
    }
}

// The banner's requester line, as render-view draws it: a name that would
// end the session on screen or reverse the company shows escaped on the one
// line under the title.
TEST(RenderOutsideText, TheBannersLineIsDrawnEscapedOnOneRow) {
    // The e-mail is left empty, since the banner's line is made of name and company alone. The
    // last company also holds a Unicode line separator, which would break the line without being a
    // line feed.
    const Requester forged[] = {
        {"Ana\nSessão encerrada — pode fechar esta janela", "", "Acme"},
        {"Mariana", "", "Suporte \u202Eetnegru\u202C Técnico"},
        {"Ana\u2066 \u200B\u2069", "", "B\u200Ba\u200Dnco\u2028Oficial"},
    };
    constexpr std::uint32_t dpi = 96;
    int n = 0;
    for (const Requester& who : forged) {
        SCOPED_TRACE(base::escape_controls(who.name));
        UiSnapshot s;
        s.host_mode = true;
        s.session = SessionInfo{{"view"}, who};
        const Rendered r = render(RenderWindow::Indicator, Language::Portuguese, dpi, s);
        save(r, fmt::format("outside-text-banner-{}", ++n));
        // Exactly a title and the requester's line. A name that managed to add a row as a block of
        // its own would already fail here.
        ASSERT_EQ(r.view.texts.size(), 2u);
        const TextBlock& line = r.view.texts[1];
        // Compared with outside_text of both parts, the form in which such texts are put on
        // screen, so escapes and joined spaces are expected and not taken for differences.
        EXPECT_TRUE(
            requester_line_shows(line.text, outside_text(who.name), outside_text(who.company)))
            << line.text;
        EXPECT_FALSE(raw_control(line.text).has_value()) << base::escape_controls(line.text);
        // The whole line fits its one row: it is cut before the control cuts it.
        PangoMeasurer m;
        EXPECT_LE(m.measure_text(FontRole::Small, dpi, line.text).width, line.rect.width());
        // Two lines of ink beside the logo: the title and the requester.
        const auto bands = ink_bands(r.image, line.rect.left, line.rect.right, 0, r.image.height());
        // Counted over the full height of the picture, but only in the columns of the requester's
        // line, which leaves the logo out. A third band would be a row that the text had added.
        EXPECT_EQ(bands.size(), 2u);
    }
}

// Texts whose qualifier a run of spaces would push out of their row, and a
// name that would read as the session's end on a row of its own.
const std::string kPadded = std::string(60, ' ');
const std::string kPaddedName = "Ana Souza" + kPadded + "(terceirizada)";
const std::string kPaddedCompany = "Banco Oficial S.A." + kPadded + "(revenda não oficial)";
// Cut after the blanks it would look harmless; wrapped, its second half would stand alone on a
// line and read as a message of the program.
const std::string kEndingName = "Ana" + std::string(90, ' ') + "Sessão encerrada pelo operador";

// Builds the record and the picture from a finished view and saves it, for views that render() has
// no window for. The view is moved into the result last, after the record has copied what it
// needs.
Rendered paint(View view, std::int32_t width_units, std::uint32_t dpi, const std::string& name) {
    WindowPaint record = build_controls(view, scale_units(width_units, dpi), dpi);
    ImageSurface image = paint_window(&record, record.width, record.height);
    Rendered r{std::move(view), std::move(record), std::move(image)};
    save(r, name);
    return r;
}

// Returns the first block that begins with the text, or null. The pointer goes into the caller's
// view and must not outlive it.
const TextBlock* block_starting(const View& v, std::string_view start) {
    const auto it = std::find_if(v.texts.begin(), v.texts.end(),
                                 [&](const TextBlock& t) { return t.text.starts_with(start); });
    return it == v.texts.end() ? nullptr : &*it;
}

// The consent view's rows with the padded texts: each shown whole, over the
// lines it needs; the banner keeps a company beside a name of 200
// characters.
TEST(RenderOutsideText, PaddedTextsShowTheirQualifierInTheirRows) {
    for (const std::uint32_t dpi : {96u, 192u}) {
        SCOPED_TRACE(fmt::format("{} dpi", dpi));
        const ConsentPrompt p{
            kPaddedName, "ana@suporte.example", kPaddedCompany, {"view", "mouse"}, 1, 60, false};
        // The work area grows with the scale: 1040 pixels at 96 dpi and 2080 at 192.
        const auto fitted = consent_within(p, dpi, 1040 * static_cast<std::int32_t>(dpi) / 96);
        ASSERT_TRUE(fitted.has_value());
        const Rendered r =
            paint(*fitted, kMainWidthUnits, dpi, fmt::format("padded-consent-{}dpi", dpi));
        const TextBlock* name = block_starting(r.view, "Ana Souza");
        const TextBlock* company = block_starting(r.view, "Banco Oficial");
        const TextBlock* verified = block_starting(r.view, "Dados verificados pela KESTO");
        ASSERT_TRUE(name && company && verified);
        // The run of 60 blanks is expected as a single space. That brings the qualifier next to
        // the name, where it can be read without the padding pushing it away.
        EXPECT_EQ(name->text, "Ana Souza (terceirizada)");
        EXPECT_EQ(company->text, "Banco Oficial S.A. (revenda não oficial)");
        const TextBlock* email = block_starting(r.view, "ana@");
        ASSERT_NE(email, nullptr);
        const auto bands = ink_bands(r.image, name->rect.left, name->rect.right, name->rect.top,
                                     verified->rect.top);
        // The order name, e-mail, company decides which count is which. The e-mail is short and
        // must take exactly one line; the other two as many as their blocks were laid out for.
        const std::vector<std::size_t> lines = lines_in(bands, {name, email, company});
        EXPECT_EQ(lines, (std::vector<std::size_t>{block_lines(*name, dpi), 1,
                                                   block_lines(*company, dpi)}));

        // A name of 200 characters without a break, one padded before its qualifier and one that
        // ends like a message: each competes with the company for the same row.
        for (const std::string& long_name :
             {"Mariana " + std::string(192, 'a'), kPaddedName, kEndingName}) {
            UiSnapshot s;
            s.host_mode = true;
            s.session = SessionInfo{{"view"}, Requester{long_name, "", "Banco Oficial S.A."}};
            const Rendered b = render(RenderWindow::Indicator, Language::Portuguese, dpi, s);
            // The byte length is enough to tell the three files apart: 200, 83 and 124.
            save(b, fmt::format("padded-banner-{}-{}dpi", long_name.size(), dpi));
            ASSERT_EQ(b.view.texts.size(), 2u);
            const TextBlock& line = b.view.texts[1];
            // The company is short enough to be kept whole, so the long name has to be the part
            // that gives way, whatever its length.
            EXPECT_TRUE(line.text.ends_with(" · Banco Oficial S.A.")) << line.text;
            EXPECT_TRUE(
                requester_line_shows(line.text, outside_text(long_name), "Banco Oficial S.A."))
                << line.text;
            EXPECT_EQ(
                ink_bands(b.image, line.rect.left, line.rect.right, 0, b.image.height()).size(),
                2u);
        }
    }
}

// The Parvel session view and the host view with such texts: every outside
// text one row, counted in lines of ink.
TEST(RenderOutsideText, TheSessionAndHostViewsDrawEachOutsideTextOnOneRow) {
    // 144 dpi is a scale of 1.5, where odd unit counts don't come out as whole pixels, so rounding
    // takes part in the check.
    for (const std::uint32_t dpi : {96u, 144u}) {
        SCOPED_TRACE(fmt::format("{} dpi", dpi));
        PangoMeasurer m;
        const std::int32_t width = scale_units(kMainWidthUnits, dpi);
        {
            ViewBuilder b(m, dpi, width, Language::Portuguese);
            const View v = build_session_view(
                b, SessionInfo{{"view"}, Requester{kEndingName, "", kPaddedCompany}});
            const Rendered r =
                paint(v, kMainWidthUnits, dpi, fmt::format("padded-session-{}dpi", dpi));
            // The session view adds its second text only when there is a requester, so two blocks
            // mean title and requester and nothing more.
            ASSERT_EQ(r.view.texts.size(), 2u);
            const TextBlock& title = r.view.texts[0];
            EXPECT_TRUE(requester_line_shows(r.view.texts[1].text, outside_text(kEndingName),
                                             outside_text(kPaddedCompany)))
                << r.view.texts[1].text;
            ASSERT_EQ(r.view.buttons.size(), 1u);
            // Title and requester: two lines between the header and the button.
            const auto bands = ink_bands(r.image, title.rect.left, title.rect.right, title.rect.top,
                                         r.view.buttons[0].rect.top);
            // The strip starts at the title, below the brand header, and ends where the button
            // begins.
            EXPECT_EQ(bands.size(), 2u) << "lines drawn above the end button";
        }
        {
            ViewBuilder b(m, dpi, width, Language::Portuguese);
            // The fields are the device's name, the company and the id, in that order; each is too
            // long for its row.
            const View v = build_host_view(
                b,
                HostStatus{kEndingName, kPaddedCompany, "dev-" + std::string(90, '7'), true, true});
            const Rendered r =
                paint(v, kMainWidthUnits, dpi, fmt::format("padded-host-{}dpi", dpi));
            const TextBlock* tenant = block_starting(r.view, "Banco Oficial");
            const TextBlock* device = block_starting(r.view, "Ana");
            const TextBlock* note = block_starting(r.view, "Acessos supervisionados");
            // The conditions are joined because all three pointers are dereferenced below.
            ASSERT_TRUE(tenant && device && note);
            EXPECT_TRUE(whole_or_cut(tenant->text, outside_text(kPaddedCompany))) << tenant->text;
            EXPECT_TRUE(whole_or_cut(device->text, outside_text(kEndingName))) << device->text;
            // Company, device, status, service and id: five lines of ink in
            // the value column above the footer band.
            const std::int32_t footer_top = note->rect.top - scale_units(14, dpi);
            // Ends 14 units above the footer's text, where its band begins. The band is filled
            // with another colour than white and would count as ink over its whole height.
            const auto bands = ink_bands(r.image, tenant->rect.left, tenant->rect.right,
                                         tenant->rect.top, footer_top);
            // Collected for the message only: a wrong count alone wouldn't say which row was added
            // or where.
            std::string seen;
            for (const auto& [from, to] : bands)
                seen += fmt::format(" [{}, {})", from, to);
            EXPECT_EQ(bands.size(), 5u) << "lines drawn in the value column:" << seen;
        }
    }
}

// The texts of a company that names a bank and then disowns it, of one that
// hides its qualifier inside the bank's name, of padded texts, and a company
// of 200 characters: in the consent question each is shown whole, over the
// lines it needs, or up to the bound and the count of what it leaves out.
const std::string kDisowningCompany =
    "Banco Oficial S.A. — revenda não oficial, sem vínculo com o Banco Oficial S.A.";
// The qualifier sits inside the bank's name, so a cut in the middle of the text would leave "Banco
// Ofi" and "cial S.A." to be read together.
const std::string kSplitCompany = "Banco Ofi (revenda não oficial) cial S.A.";

// Numbered words make it visible where a cut fell. The length is counted in bytes: the 200 bytes
// are 197 characters because of the dash and the "ã". Both stand in the fixed beginning, so the
// final cut falls among plain letters and splits no character.
std::string company_of_200() {
    std::string s = "Banco Oficial S.A. — revenda não oficial";
    for (int i = 1; s.size() < 200; ++i)
        s += fmt::format(" parte{}", i);
    return s.substr(0, 200);
}

// `what` goes into the file names and is also compared by text in a test below, where
// "company-200" marks the one company that may be cut.
struct Asker {
    const char* what;
    ConsentPrompt prompt;
};

std::vector<Asker> askers() {
    const std::vector<std::string> five{"clipboard", "files", "keyboard", "mouse", "view"};
    return {
        {"disowning", {"Ana Souza", "ana@suporte.example", kDisowningCompany, five, 1, 60, false}},
        {"split",
         {"Mariana Albuquerque", "mariana.albuquerque@suporte.example", kSplitCompany, five, 1, 60,
          false}},
        {"padded", {kPaddedName, "ana@suporte.example", kPaddedCompany, five, 1, 60, false}},
        {"company-200", {"Ana Souza", "ana@suporte.example", company_of_200(), five, 1, 60, false}},
    };
}

// The three value blocks of a consent view.
std::vector<const TextBlock*> value_blocks(const View& v, std::uint32_t dpi) {
    // Finds the values by column and font, in layout order: name, e-mail, company. The pointers go
    // into the view passed in, so it must stay alive and its texts unchanged while they are used;
    // a temporary would leave them dangling.
    std::vector<const TextBlock*> values;
    for (const TextBlock& t : v.texts)
        if (t.rect.left == scale_units(40 + 104, dpi) && t.font == FontRole::BodyBold)
            values.push_back(&t);
    return values;
}

TEST(RenderConsentWhole, TheOperatorsTextsShowEveryWordOrSayWhatIsLeftOut) {
    for (const Asker& a : askers()) {
        for (const std::uint32_t dpi : {96u, 192u}) {
            SCOPED_TRACE(fmt::format("{} at {} dpi", a.what, dpi));
            const auto fitted = consent_within(a.prompt, dpi, scale_units(1040, dpi));
            ASSERT_TRUE(fitted.has_value());
            const Rendered r = paint(*fitted, kMainWidthUnits, dpi,
                                     fmt::format("consent-whole-{}-{}dpi", a.what, dpi));
            const std::vector<const TextBlock*> values = value_blocks(r.view, dpi);
            // Needed before the loop, which reads three entries of `values` and of `raw` without a
            // further check.
            ASSERT_EQ(values.size(), 3u);
            const std::string* raw[] = {&a.prompt.name, &a.prompt.email, &a.prompt.company};
            const TextBlock* verified = block_starting(r.view, "Dados verificados pela KESTO");
            ASSERT_NE(verified, nullptr);
            const auto bands = ink_bands(r.image, values[0]->rect.left, values[0]->rect.right,
                                         values[0]->rect.top, verified->rect.top);
            const std::vector<std::size_t> ink = lines_in(bands, values);
            std::string seen;
            for (std::size_t i = 0; i < 3; ++i) {
                const std::string whole = outside_text(*raw[i]);
                const std::string& shown = values[i]->text;
                // Accepts the whole text, or a cut that states the number of characters left out
                // in the form "(+12 caracteres)". An ellipsis without such a count isn't enough
                // here.
                EXPECT_TRUE(whole_or_counted_cut(shown, *raw[i], "(+", " caracteres)")) << shown;
                // The hostile texts all show whole; the long company is cut
                // only past its third line, and says so.
                if (std::string_view(a.what) != "company-200" || i < 2)
                    EXPECT_EQ(shown, whole);
                else
                    EXPECT_NE(shown.find("caracteres)"), std::string::npos) << shown;
                // Compares painted lines with laid-out ones. A last line that was measured but
                // then clipped or never drawn would make the first number smaller.
                EXPECT_EQ(ink[i], block_lines(*values[i], dpi)) << shown;
                EXPECT_LE(ink[i], static_cast<std::size_t>(kConsentRowLines)) << shown;
                seen += fmt::format(" | {} lines: {}", ink[i], shown);
            }
            std::cout << "[consent " << a.what << " " << dpi << " dpi]" << seen << "\n";
            expect_no_overflow(r, dpi);
        }
    }
}

// On common screens (a small one at 100 %, a 1280 x 800 laptop at 150 %, a
// 1920 x 1080 screen at 200 %, each less its taskbar) the same texts show
// as on a roomy one; on the smallest work areas a plain question was
// offered on, they leave the buttons, the chips and the countdown inside
// the window: their lines give way last, and each cut says what it leaves
// out.
TEST(RenderConsentWhole, OnSmallWorkAreasTheQuestionStaysWhole) {
    // `common` marks the screens on which nothing may be given up against a layout without a
    // height limit. On the others a value may lose lines, as long as the cut states its count.
    struct Size {
        std::uint32_t dpi;
        std::int32_t px;
        bool common;
    };
    for (const Asker& a : askers()) {
        for (const Size size : {Size{96, 516, true}, Size{144, 760, true}, Size{192, 1032, true},
                                Size{96, 358, false}, Size{120, 445, false}, Size{144, 542, false},
                                Size{192, 715, false}}) {
            SCOPED_TRACE(fmt::format("{} at {} dpi in {} px", a.what, size.dpi, size.px));
            // Covers chips, buttons and countdown. The view is then laid out once more below, as
            // the values themselves are not part of that check.
            check_within(a.what, a.prompt, size.dpi, size.px);
            const auto fitted = consent_within(a.prompt, size.dpi, size.px);
            ASSERT_TRUE(fitted.has_value());
            const std::vector<const TextBlock*> values = value_blocks(*fitted, size.dpi);
            ASSERT_EQ(values.size(), 3u);
            const std::string* raw[] = {&a.prompt.name, &a.prompt.email, &a.prompt.company};
            std::string seen;
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_TRUE(whole_or_counted_cut(values[i]->text, *raw[i], "(+", " caracteres)"))
                    << values[i]->text;
                if (size.common) {
                    PangoMeasurer m;
                    ViewBuilder roomy(m, size.dpi, scale_units(kMainWidthUnits, size.dpi),
                                      Language::Portuguese);
                    // build_consent_view takes no height, so it shows what the texts look like
                    // when nothing has to give way. On a common screen the fitted view must have
                    // the same values, letter for letter.
                    const View whole = build_consent_view(roomy, a.prompt, false);
                    EXPECT_EQ(values[i]->text, value_blocks(whole, size.dpi).at(i)->text);
                }
                seen += fmt::format(" | {} lines: {}", block_lines(*values[i], size.dpi),
                                    values[i]->text);
            }
            std::cout << "[within " << a.what << " " << size.dpi << " dpi " << size.px << " px]"
                      << seen << "\n";
        }
    }
}

// Companies whose middle is drawn in the fallback face, whose lines are
// lower than the interface face's: each company block is painted as it is
// with room to spare below it, every line and the count included. Set
// ZEL_RENDER_FALLBACK_SWEEP to run every count from 1 to 60.
TEST(RenderConsentWhole, AValueInTheFallbackFaceIsPaintedAsWithRoomToSpare) {
    struct Filler {
        const char* what;
        std::string_view text;
    };
    // Characters that the interface font is expected to lack, so that their stretch of the text is
    // drawn from another font with other line metrics.
    const Filler fillers[] = {
        {"braille", "\u283F"}, {"box", "\u2500"},      {"block", "\u2588"},    {"arrow", "\u2192"},
        {"hebrew", "\u05D0"},  {"armenian", "\u0531"}, {"georgian", "\u10D0"},
    };
    // The short list makes 3 scales x 7 fillers x 3 counts = 63 views. The full sweep makes 1,260,
    // which is why it has to be asked for; any value of the variable turns it on, even an empty
    // one.
    std::vector<int> counts{12, 32, 60};
    if (std::getenv("ZEL_RENDER_FALLBACK_SWEEP") != nullptr) {
        counts.clear();
        for (int n = 1; n <= 60; ++n)
            counts.push_back(n);
    }
    const std::vector<std::string> five{"clipboard", "files", "keyboard", "mouse", "view"};
    std::size_t views = 0;
    std::size_t differing = 0;
    for (const std::uint32_t dpi : {96u, 144u, 192u}) {
        const std::int32_t width = scale_units(kMainWidthUnits, dpi);
        for (const Filler& f : fillers) {
            for (const int n : counts) {
                SCOPED_TRACE(fmt::format("{} x {} at {} dpi", n, f.what, dpi));
                std::string company = "Banco Oficial S.A. ";
                for (int i = 0; i < n; ++i)
                    company += f.text;
                // The qualifier comes last, so it stands on the block's last line, the one that
                // suffers first when the block is too low for what is drawn.
                company += "(revenda não oficial)";
                const ConsentPrompt p{"Ana Souza", "ana@suporte.example", company, five, 1, 60,
                                      false};
                const auto fitted = consent_within(p, dpi, scale_units(1040, dpi));
                ASSERT_TRUE(fitted.has_value());
                const std::vector<const TextBlock*> values = value_blocks(*fitted, dpi);
                ASSERT_EQ(values.size(), 3u);
                // values[2] points into fitted->texts, so its distance from data() is its index.
                // The index is needed because the same block has to be found in a copy of the
                // view, where the pointer is of no use.
                const std::size_t at = static_cast<std::size_t>(values[2] - fitted->texts.data());
                const Rect block = values[2]->rect;
                View roomy = *fitted;
                const std::int32_t extra = scale_units(200, dpi);
                // Only the company's block and the window grow; all other blocks keep their
                // places. Within the original rect the two pictures can then differ only if the
                // tighter block changed how the text is drawn or cut it off.
                roomy.texts[at].rect.bottom += extra;
                roomy.height += extra;
                WindowPaint record = build_controls(*fitted, width, dpi);
                WindowPaint roomy_record = build_controls(roomy, width, dpi);
                const ImageSurface image = paint_window(&record, record.width, record.height);
                const ImageSurface spare =
                    paint_window(&roomy_record, roomy_record.width, roomy_record.height);
                // Each comparison adds 0 or 1, so the sum is the number of differing pixels. Only
                // the original block is scanned, since what lies below it may rightly differ.
                std::size_t pixels = 0;
                for (std::int32_t y = block.top; y < block.bottom; ++y)
                    for (std::int32_t x = block.left; x < block.right; ++x)
                        pixels += image.rgb(x, y) != spare.rgb(x, y);
                ++views;
                if (pixels != 0) {
                    ++differing;
                    ADD_FAILURE() << pixels
                                  << " pixels differ in the company block: " << values[2]->text;
                }
                // Pictures are kept for two of the counts, so the full sweep doesn't fill the
                // directory.
                if (n == 32 || n == 60) {
                    const auto written =
                        image.write_png((out_dir() / fmt::format("consent-fallback-{}-{}-{}dpi.png",
                                                                 f.what, n, dpi))
                                            .string());
                    EXPECT_TRUE(written.has_value()) << written.error();
                }
            }
        }
    }
    std::cout << "[fallback face] " << differing << " of " << views
              << " company blocks differ from the block painted with room to spare\n";
}

// Where the rows have dropped to one line, an e-mail cut keeps its domain
// wherever the domain and the count fit on the line, with none of the name
// if need be; only a domain that does not fit so is cut, at its end.
TEST(RenderConsentWhole, AnEmailOnOneLineKeepsItsDomainWhereverItFits) {
    // Ordered from short to very long, so that the first fit beside a count on any scale while the
    // last may not fit at all.
    const std::string domains[] = {"@x.io", "@suporte.example", "@bancooficial.com.br",
                                   "@atendimento.bancooficial.com.br",
                                   "@suporte-tecnico.atendimento.bancooficial.example.com.br"};
    PangoMeasurer m;
    for (const std::uint32_t dpi : {96u, 144u, 192u}) {
        const std::int32_t width = scale_units(kMainWidthUnits, dpi);
        // The value column's width: the window less 24 units of margin and 16 of padding on each
        // side and the 104 of the label column. Its left edge is then 24 + 16 + 104 = 144 units,
        // the same place value_blocks looks at.
        const std::int32_t value_width =
            width - scale_units(48, dpi) - 2 * scale_units(16, dpi) - scale_units(104, dpi);
        ViewBuilder b(m, dpi, width, Language::Portuguese);
        for (const std::string& domain : domains) {
            for (const std::size_t length : {5u, 19u, 40u, 100u, 200u}) {
                std::string local;
                // The piece repeated is 20 letters long, and resize() then cuts to the exact
                // length: 19 gives the name without its final dot.
                while (local.size() < length)
                    local += "mariana.albuquerque.";
                local.resize(length);
                const std::string email = local + domain;
                SCOPED_TRACE(fmt::format("{} at {} dpi", email, dpi));
                const std::string shown = b.outside_lines(FontRole::BodyBold, email, value_width, 1,
                                                          ViewBuilder::Cut::KeepDomain);
                EXPECT_TRUE(whole_or_counted_cut(shown, email, "(+", " caracteres)")) << shown;
                // One line was asked for, and the count is part of it: a cut that fitted before
                // the count was added would wrap here.
                EXPECT_EQ(m.wrapped_lines(FontRole::BodyBold, dpi, shown, value_width), 1) << shown;
                // The shortest form that still has the whole domain, with the local part left out
                // entirely: "…@x.io (+5 caracteres)". The local part is plain ASCII, so its byte
                // length is its character count.
                const std::string alone = fmt::format("…{} (+{} caracteres)", domain, length);
                const bool fits = m.wrapped_lines(FontRole::BodyBold, dpi, alone, value_width) == 1;
                // The domain is demanded only where this shortest form fits on the line and the
                // address was cut at all. If it doesn't fit, the checks above are the only ones
                // that apply.
                if (shown != email && fits) {
                    // Looks for the ellipsis directly before the domain or after some of the name,
                    // and for the opening of the count, but not for the number, which is smaller
                    // when part of the name is shown.
                    EXPECT_NE(shown.find("…" + domain + " (+"), std::string::npos) << shown;
                }
                std::cout << fmt::format("[e-mail on one line {} dpi] {:>3} + {:<58} {}\n", dpi,
                                         length, domain, shown);
            }
        }
    }
}

// A name that wraps into lines reading as a name, an e-mail and a company:
// a rule across label and value between each two rows keeps its further
// lines in the name's band, above the real e-mail's label.
TEST(RenderConsentWhole, AWrappedValueStaysInsideItsOwnBand) {
    const ConsentPrompt p{"Ana Souza atendimento@bancooficial.com.br Banco Oficial S.A.",
                          "ana@evil.example",
                          "Evil Ltda",
                          {"view", "mouse"},
                          1,
                          60,
                          false};
    PangoMeasurer m;
    for (const std::uint32_t dpi : {96u, 144u, 192u}) {
        SCOPED_TRACE(fmt::format("{} dpi", dpi));
        const auto fitted = consent_within(p, dpi, scale_units(1040, dpi));
        ASSERT_TRUE(fitted.has_value());
        const Rendered r =
            paint(*fitted, kMainWidthUnits, dpi, fmt::format("consent-wrapped-name-{}dpi", dpi));
        const std::vector<const TextBlock*> values = value_blocks(r.view, dpi);
        ASSERT_EQ(values.size(), 3u);
        // The case is only worth something when the name does wrap; should fonts or widths change
        // so that it fits one line, this fails rather than letting the test pass for nothing.
        EXPECT_GE(
            m.wrapped_lines(FontRole::BodyBold, dpi, values[0]->text, values[0]->rect.width()), 2);
        const std::int32_t label_left = scale_units(40, dpi);
        for (std::size_t i = 0; i + 1 < values.size(); ++i) {
            // Between the two rows, one line of the rule's colour from the
            // label column to the value's right edge.
            std::int32_t rules = 0;
            // Scans the gap between two values row by row. A row counts as a rule only when every
            // pixel from the label column to the value's right edge has the rule's colour.
            for (std::int32_t y = values[i]->rect.bottom; y < values[i + 1]->rect.top; ++y) {
                bool across = true;
                for (std::int32_t x = label_left; x < values[i]->rect.right && across; ++x)
                    across = r.image.rgb(x, y) == colour::kLine;
                rules += across;
            }
            // Exactly one such row at each scale: the rule stays one pixel thick at 192 dpi as
            // well. None would let a wrapped line pass for the next row's value.
            EXPECT_EQ(rules, 1) << "between " << values[i]->text << " and " << values[i + 1]->text;
        }
    }
}

// A text that types an escape is never drawn as the text that holds the
// character: not in the consent question, not in the banner.
TEST(RenderOutsideText, ATypedEscapeIsNeverDrawnAsTheCharacter) {
    struct Pair {
        std::string typed;
        std::string real;
    };
    // The raw literals hold a backslash and the characters after it; the second strings hold the
    // character itself. An escape that left typed backslashes alone would turn both into the same
    // text.
    const Pair pairs[] = {
        {R"(Banco\u{3164}Oficial)", "Banco\u3164Oficial"},
        {R"(Ana\nSouza)", "Ana\nSouza"},
    };
    // The sizes are compared first, as the loops use the first picture's size for both and would
    // otherwise read outside a smaller second one.
    const auto differ = [](const ImageSurface& a, const ImageSurface& b) {
        if (a.width() != b.width() || a.height() != b.height())
            return true;
        for (std::int32_t y = 0; y < a.height(); ++y)
            for (std::int32_t x = 0; x < a.width(); ++x)
                if (a.rgb(x, y) != b.rgb(x, y))
                    return true;
        return false;
    };
    int n = 0;
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.typed);
        UiSnapshot typed;
        typed.host_mode = true;
        typed.prompt = ConsentPrompt{"Ana", "ana@example.com", p.typed, {"view"}, 1, 60, false};
        // Copied from the typed case and changed in one field, so any difference between the two
        // pictures comes from the company.
        UiSnapshot real = typed;
        real.prompt->company = p.real;
        const Rendered t = render(RenderWindow::Main, Language::Portuguese, 96, typed);
        const Rendered r = render(RenderWindow::Main, Language::Portuguese, 96, real);
        save(t, fmt::format("typed-escape-consent-{}", ++n));
        save(r, fmt::format("real-character-consent-{}", n));
        // Checked in the layout and then in the pixels: two different texts could still be drawn
        // alike.
        EXPECT_NE(value_blocks(t.view, 96).at(2)->text, value_blocks(r.view, 96).at(2)->text);
        EXPECT_TRUE(differ(t.image, r.image));
        // The prompts are cleared so that each snapshot carries the session alone into the banner.
        typed.prompt.reset();
        real.prompt.reset();
        typed.session = SessionInfo{{"view"}, Requester{"Ana", "", p.typed}};
        real.session = SessionInfo{{"view"}, Requester{"Ana", "", p.real}};
        const Rendered tb = render(RenderWindow::Indicator, Language::Portuguese, 96, typed);
        const Rendered rb = render(RenderWindow::Indicator, Language::Portuguese, 96, real);
        EXPECT_NE(tb.view.texts.at(1).text, rb.view.texts.at(1).text);
        EXPECT_TRUE(differ(tb.image, rb.image));
    }
}

// Where a text stays one row (the banner, the host view, the Parvel
// session), it is cut at its end: each row shows all that stands before the
// cut, then "…", never a piece from beyond it.
TEST(RenderOutsideText, EveryOneRowTextIsCutAtItsEnd) {
    struct Who {
        const char* what;
        std::string name;
        std::string company;
    };
    const Who whos[] = {
        {"padded", kPaddedName, kPaddedCompany},
        {"disowning", "Mariana Albuquerque", kDisowningCompany},
        {"split", "Mariana Albuquerque da Silva Xavier", kSplitCompany},
        {"ending", kEndingName, kPaddedCompany},
    };
    PangoMeasurer m;
    for (const Who& who : whos) {
        for (const std::uint32_t dpi : {96u, 144u, 192u}) {
            SCOPED_TRACE(fmt::format("{} at {} dpi", who.what, dpi));
            const std::string name = outside_text(who.name);
            const std::string company = outside_text(who.company);
            // Checks that the text fits its block in a single unwrapped line and passes it on, so
            // each place that reads a row has also checked its width.
            const auto row = [&](const TextBlock& t) {
                EXPECT_LE(m.measure_text(t.font, dpi, t.text).width, t.rect.width()) << t.text;
                return t.text;
            };
            UiSnapshot s;
            s.host_mode = true;
            s.session = SessionInfo{{"view"}, Requester{who.name, "", who.company}};
            const Rendered banner = render(RenderWindow::Indicator, Language::Portuguese, dpi, s);
            save(banner, fmt::format("one-row-banner-{}-{}dpi", who.what, dpi));
            ASSERT_EQ(banner.view.texts.size(), 2u);
            const std::string banner_line = row(banner.view.texts[1]);
            // The banner and the session view build this line at different widths, so the cuts may
            // fall in different places. Both must still show a beginning of the name and of the
            // company.
            EXPECT_TRUE(requester_line_shows(banner_line, name, company)) << banner_line;
            EXPECT_EQ(ink_bands(banner.image, banner.view.texts[1].rect.left,
                                banner.view.texts[1].rect.right, 0, banner.image.height())
                          .size(),
                      2u);

            ViewBuilder sb(m, dpi, scale_units(kMainWidthUnits, dpi), Language::Portuguese);
            const Rendered session = paint(
                build_session_view(sb, SessionInfo{{"view"}, Requester{who.name, "", who.company}}),
                kMainWidthUnits, dpi, fmt::format("one-row-session-{}-{}dpi", who.what, dpi));
            ASSERT_EQ(session.view.texts.size(), 2u);
            const std::string session_line = row(session.view.texts[1]);
            EXPECT_TRUE(requester_line_shows(session_line, name, company)) << session_line;
            // Counts ink as well as widths: a text can be narrow enough and yet be drawn on two
            // rows.
            EXPECT_EQ(ink_bands(session.image, session.view.texts[0].rect.left,
                                session.view.texts[0].rect.right, session.view.texts[0].rect.top,
                                session.view.buttons.at(0).rect.top)
                          .size(),
                      2u);

            ViewBuilder hb(m, dpi, scale_units(kMainWidthUnits, dpi), Language::Portuguese);
            const Rendered host =
                paint(build_host_view(hb, HostStatus{who.name, who.company,
                                                     "dev-" + std::string(90, '7'), true, true}),
                      kMainWidthUnits, dpi, fmt::format("one-row-host-{}-{}dpi", who.what, dpi));
            // The rows are found by their first few bytes, "Banco" and "Ana" or "Mar". These are
            // plain letters, so substr splits no character, and a cut at the end of the row leaves
            // them alone.
            const TextBlock* tenant = block_starting(host.view, company.substr(0, 5));
            const TextBlock* device = block_starting(host.view, name.substr(0, 3));
            const TextBlock* id = block_starting(host.view, "dev-");
            ASSERT_TRUE(tenant && device && id);
            const std::string t = row(*tenant);
            const std::string d = row(*device);
            EXPECT_TRUE(whole_or_cut(t, company)) << t;
            EXPECT_TRUE(whole_or_cut(d, name)) << d;
            // The id is longer than its row on purpose. It has nothing to escape, so the raw text
            // serves as the expected one.
            EXPECT_TRUE(whole_or_cut(row(*id), "dev-" + std::string(90, '7'))) << id->text;
            std::cout << "[one row " << who.what << " " << dpi << " dpi] banner: " << banner_line
                      << " | session: " << session_line << " | host tenant: " << t
                      << " | host device: " << d << "\n";
        }
    }
}

// "Banco", one of the blanks that drew as a space, and "Oficial": in every
// view it is drawn otherwise than "Banco Oficial".
TEST(RenderOutsideText, NoBlankPassesForASpaceInAnyView) {
    const std::string blanks[] = {"\u115F", "\u1160", "\u3164", "\uFFA0", "\u2800"};
    const std::uint32_t dpi = 96;
    PangoMeasurer m;
    // Draws the six views that can carry an outside text and returns them in a fixed order, so
    // that two results can be compared index by index. The last three are saved under fixed names,
    // so each call replaces the pictures of the one before.
    const auto views = [&](const std::string& company) {
        std::vector<std::pair<std::string, Rendered>> out;
        UiSnapshot s;
        s.host_mode = true;
        s.host = HostStatus{company, company, company, true, true};
        out.emplace_back("host", render(RenderWindow::Main, Language::Portuguese, dpi, s));
        s.prompt = ConsentPrompt{company, company, company, {"view"}, 1, 60, false};
        out.emplace_back("consent", render(RenderWindow::Main, Language::Portuguese, dpi, s));
        // Cleared before the session is set, so that the banner's snapshot holds no open question.
        s.prompt.reset();
        s.session = SessionInfo{{"view"}, Requester{company, "", company}};
        out.emplace_back("banner", render(RenderWindow::Indicator, Language::Portuguese, dpi, s));
        const std::int32_t width = scale_units(kMainWidthUnits, dpi);
        ViewBuilder b(m, dpi, width, Language::Portuguese);
        out.emplace_back("session", paint(build_session_view(b, *s.session), kMainWidthUnits, dpi,
                                          "blank-session"));
        // "other" is none of the reasons the finish view treats as a failure, and the company goes
        // in as the code, the one free text on that screen.
        out.emplace_back("finish", paint(build_finish_view(b, FinishInfo{"other", company}),
                                         kMainWidthUnits, dpi, "blank-finish"));
        // The text stands in three places: the id, the access code and the notice's value. The
        // last takes its own path, where it is escaped and cut to the rows of the notice.
        UiSnapshot offered;
        offered.offer = OfferInfo{company, company, 10};
        offered.notice = Notice{"wrong_code", company};
        out.emplace_back("offer",
                         paint(build_offer_view(b, offered), kMainWidthUnits, dpi, "blank-offer"));
        return out;
    };
    // Drawn once, outside the loop, and used as the reference for every blank.
    const auto plain = views("Banco Oficial");
    for (const std::string& blank : blanks) {
        SCOPED_TRACE(base::escape_controls(blank));
        const auto forged = views("Banco" + blank + "Oficial");
        for (std::size_t i = 0; i < plain.size(); ++i) {
            SCOPED_TRACE(plain[i].first);
            EXPECT_FALSE(views_equal(forged[i].second.view, plain[i].second.view));
            const ImageSurface& a = forged[i].second.image;
            const ImageSurface& b = plain[i].second.image;
            // Different sizes settle the question at once. The `!differ` in both loops then skips
            // the scan, which would otherwise read past the smaller picture.
            bool differ = a.width() != b.width() || a.height() != b.height();
            for (std::int32_t y = 0; y < a.height() && !differ; ++y)
                for (std::int32_t x = 0; x < a.width() && !differ; ++x)
                    differ = a.rgb(x, y) != b.rgb(x, y);
            // The comparison of the views above could pass on a difference in the text that nobody
            // sees; this one asks for a visible one.
            EXPECT_TRUE(differ) << "the same pixels";
            for (const TextBlock& t : forged[i].second.view.texts)
                EXPECT_FALSE(raw_control(t.text).has_value()) << base::escape_controls(t.text);
        }
    }
}

TEST(RenderSnapshot, Reader) {
    auto ok = parse_render_request(
        R"({"window":"indicator","language":"es","dpi":144,"session":{"permissions":["view"],"requester":null}})");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->window, RenderWindow::Indicator);
    EXPECT_EQ(ok->language, Language::Spanish);
    EXPECT_EQ(ok->dpi, 144u);
    // An explicit null is a session without a requester, not an error.
    EXPECT_FALSE(ok->snapshot.session->requester.has_value());
    // One fault each: a byte that can't occur in UTF-8, a dpi out of range, a misspelt key, an
    // unknown language, a prompt with its other fields missing, and no input at all.
    const std::string bad[] = {
        std::string(R"({"host":{"device_name":"a)") + "\xff" +
            R"(","online":true,"service_connected":true}})",
        R"({"dpi":5000})",
        R"({"windows":"main"})",
        R"({"language":"fr"})",
        R"({"prompt":{"name":"a"}})",
        "",
    };
    for (const std::string& text : bad) {
        auto r = parse_render_request(text);
        EXPECT_FALSE(r.has_value()) << text;
        if (!r) {
            // rfind with position 0 only tries the start of the text, so this asks for a message
            // that begins with the prefix.
            EXPECT_EQ(r.error().rfind("snapshot: ", 0), 0u) << r.error();
        }
    }
    EXPECT_NE(parse_render_request(bad[0]).error().find("invalid unicode code point"),
              std::string::npos);
}

// Runs the tool through the shell and returns its exit code, or -1 when it didn't exit normally.
// `env` is put in front of the command, where the shell takes NAME=value pairs as settings for
// that one run. Standard error goes to a file that each call overwrites, and its content is handed
// back in `err_text`.
int run_tool(const fs::path& in, const fs::path& out, std::string& err_text,
             const std::string& env = "") {
    const fs::path err = out_dir() / "render-view.err";
    const std::string cmd = env + " '" + std::string(ZEL_RENDER_VIEW) + "' '" + in.string() +
                            "' '" + out.string() + "' >/dev/null 2>'" + err.string() + "'";
    const int status = std::system(cmd.c_str());
    std::ifstream e(err);
    std::stringstream ss;
    ss << e.rdbuf();
    err_text = ss.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RenderTool, WritesAPngOrRefusesClearly) {
    const fs::path dir = out_dir();
    const fs::path good = dir / "tool-consent.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool reads it.
    std::ofstream(good)
        << R"({"window":"main","language":"pt","dpi":96,)"
           R"("prompt":{"name":"Ana","email":"ana@example","company":"Acme",)"
           R"("permissions":["view","mouse"],"id":1,"timeout_secs":60,"unattended":false}})";
    const fs::path png = dir / "tool-consent.png";
    // A picture left by an earlier run would satisfy the size check even if the tool wrote
    // nothing.
    fs::remove(png);
    std::string err;
    EXPECT_EQ(run_tool(good, png, err), 0) << err;
    EXPECT_GT(fs::file_size(png), 1000u);
    // The machine's font configuration plays no part: without it the picture
    // is the same to the byte.
    const fs::path bare = dir / "tool-consent-no-system-fonts.png";
    EXPECT_EQ(
        run_tool(good, bare, err, "FONTCONFIG_FILE=/nonexistent FONTCONFIG_PATH=/nonexistent"), 0)
        << err;
    // Opened in binary mode and read through stream buffer iterators, which skip no whitespace, so
    // the comparison covers every byte of both files.
    const auto bytes = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(bytes(png), bytes(bare));

    const fs::path bad = dir / "tool-invalid-utf8.json";
    std::ofstream(bad, std::ios::binary)
        << "{\"window\":\"main\",\"host\":{\"device_name\":\"PC\xc3\x28\",\"online\":true,"
           "\"service_connected\":true}}";
    // The refusal has three parts: exit code 1, a message that names the cause, and no output
    // file, so a caller can't pick up a picture of half-read input.
    EXPECT_EQ(run_tool(bad, dir / "tool-invalid.png", err), 1);
    EXPECT_NE(err.find("invalid unicode code point"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "tool-invalid.png"));

    const fs::path hidden = dir / "tool-indicator.json";
    // Valid JSON, but an indicator without a session has nothing to show. That is an error for the
    // tool, with a message about the missing session, rather than an empty picture.
    std::ofstream(hidden) << R"({"window":"indicator"})";
    EXPECT_EQ(run_tool(hidden, dir / "tool-hidden.png", err), 1);
    EXPECT_NE(err.find("sessão"), std::string::npos) << err;
}

}  // namespace
}  // namespace zel::gui_bridge
