// Layouts to the pixel over the fake measurer (tests/fake_measurer.hpp):
// the expected numbers are worked out by hand from its round metrics.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "fake_measurer.hpp"
#include "shown_text.hpp"
#include "zel/base/control_escape.hpp"
#include "zel/base/utf8.hpp"
#include "zel/gui_bridge/view_builder.hpp"

namespace zel::gui_bridge {

// Readable failures.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << fmt::format("({},{},{},{})", r.left, r.top, r.right, r.bottom);
}
void PrintTo(const TextBlock& t, std::ostream* os) {
    *os << fmt::format("TextBlock{{\"{}\" ({},{},{},{}) {:06X}/{:06X} cd={} c={} font={}}}",
                       t.text.substr(0, 60), t.rect.left, t.rect.top, t.rect.right, t.rect.bottom,
                       t.colour, t.background, t.countdown, t.centred, static_cast<int>(t.font));
}
void PrintTo(const ButtonSpec& b, std::ostream* os) {
    *os << fmt::format("Button{{\"{}\" ({},{},{},{}) id={} style={}}}", b.label, b.rect.left,
                       b.rect.top, b.rect.right, b.rect.bottom, b.id, static_cast<int>(b.style));
}

namespace {

using testing::code_points;
using testing::FakeMeasurer;

constexpr std::int32_t W96 = 440;

Rect R(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    return {l, t, r, b};
}

TextBlock block(std::string text, Rect rect, Rgb colour, Rgb bg, FontRole font) {
    return TextBlock{std::move(text), rect, colour, bg, false, false, font};
}

const TextBlock* find_block(const View& v, std::string_view text) {
    for (const auto& t : v.texts) {
        if (t.text == text) {
            return &t;
        }
    }
    return nullptr;
}

template <typename S>
std::vector<S> shapes_of(const View& v) {
    std::vector<S> out;
    for (const auto& s : v.shapes) {
        if (const auto* x = std::get_if<S>(&s)) {
            out.push_back(*x);
        }
    }
    return out;
}

HostStatus acme_status() {
    return HostStatus{"PC-01", "ACME", std::nullopt, true, true};
}

ConsentPrompt ana_prompt() {
    return ConsentPrompt{
        "Ana Souza", "ana@example.com", "ACME", {"view", "keyboard", "mouse"}, 1, 60, false};
}

View host_view(const std::optional<HostStatus>& host, std::uint32_t dpi = 96,
               Language lang = Language::Portuguese) {
    FakeMeasurer m;
    ViewBuilder b(m, dpi, scale_units(kMainWidthUnits, dpi), lang);
    return build_host_view(b, host);
}

View consent_view(const ConsentPrompt& p, std::uint32_t dpi = 96,
                  Language lang = Language::Portuguese, bool tall = false,
                  std::optional<std::int32_t> max_height = std::nullopt) {
    FakeMeasurer m;
    ViewBuilder b(m, dpi, scale_units(kMainWidthUnits, dpi), lang);
    if (!max_height)
        return build_consent_view(b, p, tall);
    auto fitted = fit_consent_view(b, p, tall, *max_height);
    if (!fitted) {
        ADD_FAILURE() << "not offered within " << *max_height << " px";
        return View{};
    }
    return std::move(*fitted);
}

View banner(const SessionInfo& s, std::uint32_t dpi = 96) {
    FakeMeasurer m;
    ViewBuilder b(m, dpi, scale_units(kIndicatorWidthUnits, dpi), Language::Portuguese);
    return build_session_banner(b, s);
}

const std::string kNote = "Acessos supervisionados só começam depois que você clicar em Permitir.";

TEST(Units, ScalePerConstantWithTruncation) {
    EXPECT_EQ(scale_units(46, 144), 69);
    EXPECT_EQ(scale_units(116, 144), 174);
    EXPECT_EQ(scale_units(7, 144), 10);  // 10.5 truncated
    EXPECT_EQ(scale_units(440, 0), 440);
    EXPECT_EQ(scale_units(440, 192), 880);
}

TEST(HostView, FourRowsToThePixel) {
    const View v = host_view(acme_status());
    // Header: logo, the brand's two runs, the divider; the online dot; the footer band.
    const std::vector<Shape> shapes{
        LogoMark{R(24, 14, 52, 42)},
        Label{"KESTO", R(62, 0, 112, 56), colour::kInk, Align::Left, FontRole::BrandBold},
        Label{" Host", R(112, 0, 157, 56), colour::kMuted, Align::Left, FontRole::Brand},
        FillRect{R(0, 56, 440, 57), colour::kLine},
        Ellipse{R(174, 198, 184, 208), colour::kGreen},
        FillRect{R(0, 398, 440, 460), colour::kPanel},
        FillRect{R(0, 398, 440, 399), colour::kLine},
    };
    const std::vector<TextBlock> texts{
        block("Este computador", R(24, 81, 416, 113), colour::kInk, colour::kWhite,
              FontRole::Title),
        block("Empresa", R(24, 127, 166, 149), colour::kMuted, colour::kWhite, FontRole::Body),
        block("ACME", R(174, 127, 416, 150), colour::kInk, colour::kWhite, FontRole::BodyBold),
        block("Computador", R(24, 160, 166, 182), colour::kMuted, colour::kWhite, FontRole::Body),
        block("PC-01", R(174, 160, 416, 183), colour::kInk, colour::kWhite, FontRole::BodyBold),
        block("Status", R(24, 193, 166, 215), colour::kMuted, colour::kWhite, FontRole::Body),
        block("Online", R(192, 193, 416, 216), colour::kInk, colour::kWhite, FontRole::BodyBold),
        block("Serviço KESTO", R(24, 226, 166, 248), colour::kMuted, colour::kWhite,
              FontRole::Body),
        block("Conectado", R(174, 226, 416, 249), colour::kInk, colour::kWhite, FontRole::BodyBold),
        // Two lines of Small (65 characters a line), 14 units above the bottom.
        block(kNote, R(24, 412, 416, 446), colour::kMuted, colour::kPanel, FontRole::Small),
    };
    EXPECT_EQ(v.shapes, shapes);
    EXPECT_EQ(v.texts, texts);
    EXPECT_TRUE(v.buttons.empty());
    EXPECT_EQ(v.focus, std::nullopt);
    EXPECT_EQ(v.title, "KESTO");
    EXPECT_EQ(v.height, 460);
}

TEST(HostView, FifthRowInCodeAndOfflineRed) {
    HostStatus s = acme_status();
    s.device_id = "dev-123";
    s.online = false;
    s.service_connected = false;
    s.tenant.reset();
    const View v = host_view(s);
    ASSERT_EQ(v.texts.size(), 12u);
    EXPECT_EQ(v.texts[1].text, "Empresa");
    EXPECT_EQ(v.texts[2].text, "Não informado");
    EXPECT_EQ(v.texts[6].text, "Offline");
    EXPECT_EQ(v.texts[8].text, "Desconectado");
    EXPECT_EQ(v.texts[9], block("Identificador", R(24, 259, 166, 281), colour::kMuted,
                                colour::kWhite, FontRole::Body));
    EXPECT_EQ(v.texts[10], block("dev-123", R(174, 259, 416, 278), colour::kInk, colour::kWhite,
                                 FontRole::Code));
    EXPECT_EQ(shapes_of<Ellipse>(v),
              (std::vector<Ellipse>{Ellipse{R(174, 198, 184, 208), colour::kRed}}));
    EXPECT_EQ(v.height, 460);
}

TEST(HostView, WithoutStatusOnlyTitleLoadingAndFooter) {
    const View v = host_view(std::nullopt);
    ASSERT_EQ(v.texts.size(), 3u);
    EXPECT_EQ(v.texts[1], block("Carregando o estado deste computador…", R(24, 127, 416, 149),
                                colour::kInk, colour::kWhite, FontRole::Body));
    EXPECT_EQ(v.texts[2].text, kNote);
    EXPECT_EQ(v.height, 460);
    EXPECT_TRUE(shapes_of<Ellipse>(v).empty());
}

// The tenant, the device's name and its id come from outside: however long,
// each is one row, cut at its end with an ellipsis, and the view keeps its
// height.
TEST(HostView, OutsideTextsTooLongForTheirRowAreCutNotWrapped) {
    HostStatus s = acme_status();
    s.tenant = std::string(2990, 'x') + "yyyyyyyyyy";  // 30 characters a row of 242 px
    s.device_name = "PC" + std::string(90, ' ') + "(recepção)";
    s.device_id = std::string(200, '7') + "8";
    const View v = host_view(s);
    const TextBlock* tenant = find_block(v, std::string(29, 'x') + "…");
    ASSERT_NE(tenant, nullptr);
    EXPECT_EQ(tenant->rect, R(174, 127, 416, 127 + 21 + 2));
    EXPECT_NE(find_block(v, "PC (recepção)"), nullptr);
    // Code is 7 px a character: 33 of them and the ellipsis in 242 px.
    EXPECT_NE(find_block(v, std::string(33, '7') + "…"), nullptr);
    for (const TextBlock& t : v.texts) {
        if (t.rect.left == 174) {
            EXPECT_LE(t.rect.height(), 21 + 2) << t.text;
        }
    }
    EXPECT_EQ(v.height, 460);
}

TEST(ConsentView, ToThePixel) {
    const View v = consent_view(ana_prompt());
    const std::vector<Shape> front{
        RoundRect{std::nullopt, R(16, 73, 424, 484), 10, colour::kAccent},
        RoundRect{colour::kLine, R(16, 77, 424, 484), 10, colour::kWhite},
        FillRect{R(17, 77, 423, 87), colour::kWhite},
    };
    ASSERT_GE(v.shapes.size(), 3u);
    EXPECT_EQ(std::vector<Shape>(v.shapes.begin(), v.shapes.begin() + 3), front);
    const std::vector<RoundRect> chips{
        RoundRect{colour::kLine, R(40, 338, 138, 370), 16, colour::kPanel},
        RoundRect{colour::kLine, R(146, 338, 223, 370), 16, colour::kPanel},
        RoundRect{colour::kLine, R(231, 338, 294, 370), 16, colour::kPanel},
    };
    const auto rounds = shapes_of<RoundRect>(v);
    EXPECT_EQ(std::vector<RoundRect>(rounds.begin() + 2, rounds.end()), chips);

    const auto text = [](std::string t, Rect r, Rgb c, FontRole f) {
        return block(std::move(t), r, c, colour::kWhite, f);
    };
    auto chip = [](std::string t, Rect r) {
        return TextBlock{std::move(t), r,    colour::kInk,  colour::kPanel,
                         false,        true, FontRole::Body};
    };
    TextBlock countdown = text("Sem resposta em 60 s, o acesso é recusado.", R(40, 384, 400, 402),
                               colour::kMuted, FontRole::Small);
    countdown.countdown = true;
    const std::vector<TextBlock> texts{
        text("Pedido de acesso", R(40, 97, 400, 129), colour::kInk, FontRole::Title),
        text("Esta pessoa quer acessar este computador:", R(40, 139, 400, 161), colour::kInk,
             FontRole::Body),
        text("Nome", R(40, 173, 136, 195), colour::kMuted, FontRole::Body),
        text("Ana Souza", R(144, 173, 400, 196), colour::kInk, FontRole::BodyBold),
        text("E-mail", R(40, 204, 136, 226), colour::kMuted, FontRole::Body),
        text("ana@example.com", R(144, 204, 400, 227), colour::kInk, FontRole::BodyBold),
        text("Empresa", R(40, 235, 136, 257), colour::kMuted, FontRole::Body),
        text("ACME", R(144, 235, 400, 258), colour::kInk, FontRole::BodyBold),
        text("Dados verificados pela KESTO na autorização desta sessão.", R(40, 268, 400, 286),
             colour::kMuted, FontRole::Small),
        text("Permissões solicitadas", R(40, 302, 400, 328), colour::kInk, FontRole::Heading),
        chip("Ver a tela", R(54, 344, 124, 364)),
        chip("Teclado", R(160, 344, 209, 364)),
        chip("Mouse", R(245, 344, 280, 364)),
        countdown,
    };
    EXPECT_EQ(v.texts, texts);
    const std::vector<ButtonSpec> buttons{
        {"Recusar", R(149, 418, 267, 464), kCmdRefuse, colour::kWhite, ButtonStyle::Secondary},
        {"Permitir", R(275, 418, 403, 464), kCmdAllow, colour::kWhite, ButtonStyle::Primary},
    };
    EXPECT_EQ(v.buttons, buttons);
    EXPECT_EQ(v.focus, std::optional<std::uint32_t>(kCmdRefuse));
    EXPECT_EQ(v.title, "KESTO — Pedido de acesso");
    EXPECT_EQ(v.height, 520);  // the card ends at 484 + 16
    EXPECT_EQ(consent_view(ana_prompt(), 96, Language::Portuguese, true).height, 600);
    EXPECT_TRUE(shapes_of<RoundRect>(v).size() == 5u) << "no warning box when attended";
}

TEST(ConsentView, ChipsWrapAndAnOversizedChipTakesARowOfItsOwn) {
    ConsentPrompt p = ana_prompt();
    p.permissions = {"view", "keyboard", "mouse", "clipboard", "files", std::string(100, 'p'),
                     "print"};
    const View v = consent_view(p);
    const auto rounds = shapes_of<RoundRect>(v);
    ASSERT_EQ(rounds.size(), 2u + 7u);
    std::vector<Rect> rects;
    for (std::size_t i = 2; i < rounds.size(); ++i) {
        rects.push_back(rounds[i].rect);
    }
    const std::vector<Rect> expected{
        R(40, 338, 138, 370),
        R(146, 338, 223, 370),
        R(231, 338, 294, 370),
        // "Área de transferência" (175 px) does not fit after x = 302.
        R(40, 378, 215, 410),
        R(223, 378, 307, 410),
        // 100 characters: 728 px, alone on its row, wider than the card.
        R(40, 418, 768, 450),
        // An unknown name, as sent.
        R(40, 458, 103, 490),
    };
    EXPECT_EQ(rects, expected);
    EXPECT_NE(find_block(v, "print"), nullptr);
    EXPECT_EQ(find_block(v, "Sem resposta em 60 s, o acesso é recusado.")->rect.top, 490 + 14);
}

TEST(ConsentView, NoPermissionsShowsTheHeadingAndNoChip) {
    ConsentPrompt p = ana_prompt();
    p.permissions.clear();
    const View v = consent_view(p);
    EXPECT_EQ(shapes_of<RoundRect>(v).size(), 2u);
    EXPECT_NE(find_block(v, "Permissões solicitadas"), nullptr);
    EXPECT_EQ(find_block(v, "Sem resposta em 60 s, o acesso é recusado.")->rect.top, 338 + 14);
}

TEST(ConsentView, WarningBoxOnlyWhenUnattended) {
    ConsentPrompt p = ana_prompt();
    p.unattended = true;
    const View v = consent_view(p);
    const auto rounds = shapes_of<RoundRect>(v);
    ASSERT_EQ(rounds.size(), 6u);
    EXPECT_EQ(rounds.back(),
              (RoundRect{std::nullopt, R(40, 384, 400, 438), 6, colour::kWarningPanel}));
    const TextBlock* warning = find_block(
        v, "Foi pedido acesso não supervisionado; a política deste computador exige o seu aceite.");
    ASSERT_NE(warning, nullptr);
    // 85 characters at 56 a line: two lines of Small.
    EXPECT_EQ(*warning, block(warning->text, R(52, 394, 388, 428), colour::kWarningText,
                              colour::kWarningPanel, FontRole::Small));
    EXPECT_EQ(find_block(v, "Sem resposta em 60 s, o acesso é recusado.")->rect,
              R(40, 450, 400, 468));
    EXPECT_EQ(v.buttons[0].rect.top, 484);
    EXPECT_EQ(v.height, 484 + 66 + 16);
}

TEST(ConsentView, At144DpiEveryConstantScales) {
    const View v = consent_view(ana_prompt(), 144, Language::English);
    ASSERT_EQ(v.buttons.size(), 2u);
    // "Refuse" and "Allow" are narrower than the minimum: 116 units.
    for (const auto& b : v.buttons) {
        EXPECT_EQ(b.rect.height(), 69);
        EXPECT_EQ(b.rect.width(), 174);
    }
    // W = 660, cw = 660 - 72 - 2 * 24 = 540, cx = 24 + 36 = 60.
    EXPECT_EQ(v.buttons[1].rect.right, 60 + 540 + 4);
    EXPECT_EQ(v.buttons[0].rect.right, v.buttons[1].rect.left - 12);
    EXPECT_EQ(v.title, "KESTO — Access request");
    EXPECT_EQ(v.texts[0].rect, R(60, 145, 600, 193));  // Title at 144: 45 px a line
}

TEST(SessionBanner, TwoLinesWithARequesterOneWithout) {
    const View with = banner(SessionInfo{{"view"}, Requester{"Ana", "a@x", "ACME"}});
    const std::vector<Shape> shapes{
        LogoMark{R(14, 20, 42, 48)},
        Ellipse{R(54, 19, 62, 27), colour::kRed},
    };
    EXPECT_EQ(with.shapes, shapes);
    const std::vector<TextBlock> texts{
        block("Sessão em andamento", R(68, 12, 262, 35), colour::kInk, colour::kWhite,
              FontRole::BodyBold),
        block("Ana · ACME", R(54, 34, 262, 52), colour::kMuted, colour::kWhite, FontRole::Small),
    };
    EXPECT_EQ(with.texts, texts);
    const std::vector<ButtonSpec> buttons{
        {"Encerrar", R(270, 13, 390, 55), kCmdEndSession, colour::kWhite, ButtonStyle::Danger}};
    EXPECT_EQ(with.buttons, buttons);
    EXPECT_EQ(with.title, "KESTO — Sessão em andamento");
    EXPECT_EQ(with.height, 68);
    EXPECT_EQ(with.focus, std::nullopt);

    const View without = banner(SessionInfo{{"view"}, std::nullopt});
    ASSERT_EQ(without.texts.size(), 1u);
    EXPECT_EQ(without.texts[0].rect, R(68, 23, 262, 46));
    EXPECT_EQ(shapes_of<Ellipse>(without)[0].rect, R(54, 30, 62, 38));
}

TEST(SessionBanner, ALongRequesterStaysOneLineHigh) {
    const View v =
        banner(SessionInfo{{}, Requester{std::string(500, 'n'), "", std::string(500, 'c')}});
    ASSERT_EQ(v.texts.size(), 2u);
    EXPECT_EQ(v.texts[1].rect.height(), 16 + 2);
}

// The line's 208 px hold 34 characters of 6 px: " · " and 31 for the two
// texts, half each, the shorter one leaving the rest to the other.
TEST(SessionBanner, NameAndCompanyAreEachCutToTheirShare) {
    struct Case {
        std::string name, company;
        std::size_t name_chars, company_chars;  // as shown, the ellipsis included
    };
    const std::string n200(200, 'n');
    const std::string c200(200, 'c');
    const Case cases[] = {
        {n200, "ACME S.A.", 22, 9},
        {"Ana", c200, 3, 28},
        {n200, c200, 15, 15},
        {"Ana" + std::string(90, ' ') + "Sessão encerrada pelo operador",
         "Banco" + std::string(60, ' ') + "(revenda não oficial)", 15, 15},
    };
    for (const Case& c : cases) {
        const View v = banner(SessionInfo{{}, Requester{c.name, "", c.company}});
        ASSERT_EQ(v.texts.size(), 2u);
        const std::string& line = v.texts[1].text;
        SCOPED_TRACE(line);
        EXPECT_TRUE(requester_line_shows(line, outside_text(c.name), outside_text(c.company)));
        const std::size_t dot = line.find(" · ");
        ASSERT_NE(dot, std::string::npos);
        EXPECT_EQ(static_cast<std::size_t>(code_points(line.substr(0, dot))), c.name_chars);
        EXPECT_EQ(static_cast<std::size_t>(code_points(line.substr(dot + 4))), c.company_chars);
        EXPECT_EQ(v.texts[1].rect.height(), 16 + 2);
    }
}

TEST(ViewsEqual, SameSnapshotEqualOneTimeoutDiffersInOneBlock) {
    EXPECT_TRUE(views_equal(consent_view(ana_prompt()), consent_view(ana_prompt())));
    EXPECT_TRUE(views_equal(host_view(acme_status()), host_view(acme_status())));
    ConsentPrompt later = ana_prompt();
    later.timeout_secs = 59;
    const View a = consent_view(ana_prompt());
    const View b = consent_view(later);
    EXPECT_FALSE(views_equal(a, b));
    EXPECT_EQ(a.shapes, b.shapes);
    EXPECT_EQ(a.buttons, b.buttons);
    ASSERT_EQ(a.texts.size(), b.texts.size());
    int differing = 0;
    for (std::size_t i = 0; i < a.texts.size(); ++i) {
        differing += a.texts[i] == b.texts[i] ? 0 : 1;
    }
    EXPECT_EQ(differing, 1);

    View c = a;
    c.focus.reset();
    EXPECT_FALSE(views_equal(a, c));
    c = a;
    std::get<RoundRect>(c.shapes[1]).border = colour::kAccent;
    EXPECT_FALSE(views_equal(a, c));
    EXPECT_FALSE(views_equal(host_view(acme_status(), 96), host_view(acme_status(), 144)));
    EXPECT_FALSE(views_equal(host_view(acme_status(), 96, Language::Portuguese),
                             host_view(acme_status(), 96, Language::Spanish)));
}

// Every block at least as high as its text measured at its width, every
// rect well formed, every text valid UTF-8, nothing below the view.
void expect_sound(const View& v, std::uint32_t dpi, bool chips_may_overflow = false) {
    FakeMeasurer m;
    for (const auto& t : v.texts) {
        EXPECT_TRUE(base::is_valid_utf8(t.text));
        EXPECT_LE(t.rect.left, t.rect.right);
        EXPECT_LE(t.rect.top, t.rect.bottom);
        EXPECT_LE(t.rect.bottom, v.height);
        if (!t.centred) {
            EXPECT_GE(t.rect.height(),
                      m.measure_wrapped(t.font, dpi, t.text, t.rect.width()).height);
        }
        if (!chips_may_overflow || !t.centred) {
            EXPECT_LE(t.rect.right, scale_units(kMainWidthUnits, dpi));
        }
    }
    for (const auto& b : v.buttons) {
        EXPECT_TRUE(base::is_valid_utf8(b.label));
        EXPECT_LE(b.rect.bottom, v.height);
    }
    EXPECT_GT(v.height, 0);
}

TEST(BadInput, HugeEmptyRightToLeftCombiningAndInvalidTexts) {
    std::string combining = "e";
    for (int i = 0; i < 400; ++i) {
        combining += "\u0301\u0323";
    }
    const std::vector<std::string> texts{
        std::string(200000, 'W'),
        "",
        "\u0645\u062D\u0645\u062F \u05E9\u05DC\u05D5\u05DD \u202Eevil\u202C",
        combining,
        std::string("bad \xC3\x28 \xFF\xFE \xE2\x82", 13),
        std::string(5000, ' '),
    };
    for (const std::uint32_t dpi : {96u, 144u, 192u}) {
        for (const auto& t : texts) {
            HostStatus s{t, t, t, true, false};
            expect_sound(host_view(s, dpi), dpi);
            ConsentPrompt p{t, t, t, {t, "view", t}, 7, 60, true};
            expect_sound(consent_view(p, dpi), dpi, true);
            const View bn = banner(SessionInfo{{t}, Requester{t, t, t}}, dpi);
            for (const auto& block : bn.texts) {
                EXPECT_TRUE(base::is_valid_utf8(block.text));
                EXPECT_LE(block.rect.bottom, bn.height);
            }
        }
    }
    // The invalid bytes show as U+FFFD.
    HostStatus s{std::string("a\xFF", 2), std::nullopt, std::nullopt, true, true};
    EXPECT_NE(find_block(host_view(s), "a\uFFFD"), nullptr);
}

TEST(BadInput, HundredsOfPermissionsWrapInsideTheCard) {
    ConsentPrompt p = ana_prompt();
    p.permissions.clear();
    for (int i = 0; i < 600; ++i) {
        p.permissions.push_back(i % 3 == 0 ? "clipboard" : fmt::format("perm-{}", i));
    }
    const View v = consent_view(p);
    expect_sound(v, 96);
    const auto rounds = shapes_of<RoundRect>(v);
    ASSERT_EQ(rounds.size(), 2u + 401u);  // "clipboard" once, and 400 others
    for (std::size_t i = 2; i < rounds.size(); ++i) {
        EXPECT_GE(rounds[i].rect.left, 40);
        EXPECT_LE(rounds[i].rect.right, 400);
    }
    // The card grows around them and the buttons stay below the last row.
    EXPECT_GT(v.buttons[0].rect.top, rounds.back().rect.bottom);
    EXPECT_EQ(std::get<RoundRect>(v.shapes[0]).rect.bottom, v.buttons[0].rect.bottom + 20);
}

// The chips' texts in order (the centred blocks).
std::vector<std::string> chip_texts(const View& v) {
    std::vector<std::string> out;
    for (const auto& t : v.texts)
        if (t.centred)
            out.push_back(t.text);
    return out;
}

TEST(ConsentView, APermissionNamedTwiceShowsOnce) {
    ConsentPrompt p = ana_prompt();
    p.permissions = {"view", "mouse", "view", "custom", "mouse", "custom"};
    EXPECT_EQ(chip_texts(consent_view(p)),
              (std::vector<std::string>{"Ver a tela", "Mouse", "custom"}));
    EXPECT_EQ(shapes_of<RoundRect>(consent_view(p)).size(), 2u + 3u);
}

TEST(ConsentView, WithinAHeightTheChipsGiveWayAndTheButtonsStay) {
    ConsentPrompt p = ana_prompt();
    p.unattended = true;
    p.permissions.clear();
    for (int i = 0; i < 100; ++i)
        p.permissions.push_back(i % 10 == 0 ? "mouse" : fmt::format("permissao-{}", i));
    const std::size_t distinct = 1 + 90;
    struct Case {
        std::uint32_t dpi;
        std::int32_t max_height;
    };
    for (const Case c : {Case{96, 1040}, Case{96, 700}, Case{144, 1040}, Case{192, 1400}}) {
        SCOPED_TRACE(fmt::format("{} dpi, {} px", c.dpi, c.max_height));
        const View unbounded = consent_view(p, c.dpi);
        ASSERT_GT(unbounded.height, c.max_height);  // the case needs the cut
        const View v = consent_view(p, c.dpi, Language::Portuguese, false, c.max_height);
        expect_sound(v, c.dpi);
        EXPECT_LE(v.height, c.max_height);
        ASSERT_EQ(v.buttons.size(), 2u);
        for (const auto& b : v.buttons)
            EXPECT_LE(b.rect.bottom, v.height);
        // The card still closes below the buttons, with its spacing halved
        // at most.
        const std::int32_t below =
            std::get<RoundRect>(v.shapes[0]).rect.bottom - v.buttons[0].rect.bottom;
        EXPECT_GE(below, scale_units(10, c.dpi));
        EXPECT_LE(below, scale_units(20, c.dpi));
        // The names shown, then one chip counting the rest.
        const auto texts = chip_texts(v);
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts.front(), "Mouse");
        const std::string& more = texts.back();
        ASSERT_TRUE(more.starts_with("+")) << more;
        EXPECT_EQ(texts.size() - 1 + std::stoul(more.substr(1)), distinct);
        EXPECT_GT(texts.size(), 10u);  // not cut more than it needs
    }

    // A prompt that fits is the same view with or without the height.
    const View small = consent_view(ana_prompt());
    EXPECT_TRUE(
        views_equal(consent_view(ana_prompt(), 96, Language::Portuguese, false, 1040), small));
    // Below the usual minimum the view takes the height it is given.
    const Px card_bottom = std::get<RoundRect>(small.shapes[0]).rect.bottom;
    EXPECT_EQ(consent_view(ana_prompt(), 96, Language::Portuguese, false, 500).height,
              std::max<Px>(500, card_bottom + 16));
}

TEST(ConsentView, TheActingNamesComeFirstAndTheOperatorsTextsWrapUpToTheirBound) {
    ConsentPrompt p = ana_prompt();
    p.name = "Suporte\n" + std::string(300, 'W');
    p.email = p.name;
    // Ascending, as the session sends them: the acting names in between.
    p.permissions = {"clipboard", "files", "keyboard", "mouse", "view"};
    std::vector<std::string> order{"Área de transferência", "Arquivos", "Teclado", "Mouse",
                                   "Ver a tela"};
    for (int i = 1; i <= 9; ++i) {
        p.permissions.push_back(fmt::format("a{}", i));
        order.push_back(fmt::format("a{}", i));
    }
    std::sort(p.permissions.begin(), p.permissions.end());
    // 256 px of 8 px characters, 32 a line: the text's beginning, an
    // escape never split, the ellipsis and the count of what is left out,
    // over three lines, two or one.
    const auto cut_to = [](std::size_t ws, std::size_t omitted) {
        return "Suporte\\n" + std::string(ws, 'W') + fmt::format("… (+{} caracteres)", omitted);
    };
    const std::string by_lines[] = {cut_to(4, 296), cut_to(36, 264), cut_to(68, 232)};
    const auto lines_of = [&](const View& v) {
        for (int lines = 1; lines <= 3; ++lines) {
            const TextBlock* t = find_block(v, by_lines[lines - 1]);
            if (t != nullptr) {
                EXPECT_EQ(t->rect, R(144, t->rect.top, 400, t->rect.top + lines * 21 + 2));
                return lines;
            }
        }
        ADD_FAILURE() << "the name is not shown as cut";
        return 0;
    };
    const View unbounded = consent_view(p);
    EXPECT_EQ(chip_texts(unbounded), order);
    EXPECT_EQ(lines_of(unbounded), 3);
    // The 500 of a row of chips, two more rows of 32 + 8, and two lines more
    // in each of two rows.
    EXPECT_EQ(unbounded.height, 580 + 2 * 2 * 21);
    EXPECT_EQ(find_block(unbounded, "ACME")->rect.height(), 23);  // a short text stays as it is
    expect_sound(unbounded, 96);

    // Lower, the view's own parts give way, then the other names fold, then
    // the operator's texts lose lines, and only then is nothing offered,
    // the builder left as it was given.
    std::set<int> seen_lines;
    bool refused = false;
    int last_lines = 3;
    std::size_t last_chips = order.size();
    for (std::int32_t h = 700; h >= 250; --h) {
        SCOPED_TRACE(fmt::format("{} px", h));
        FakeMeasurer m;
        ViewBuilder b(m, 96, W96, Language::Portuguese);
        const auto fitted = fit_consent_view(b, p, false, h);
        if (!fitted) {
            refused = true;
            EXPECT_TRUE(views_equal(build_consent_view(b, p, false), unbounded));
            continue;
        }
        ASSERT_FALSE(refused) << "offered again below a refusal";
        const View& v = *fitted;
        EXPECT_LE(v.height, h);
        expect_sound(v, 96);
        const int lines = lines_of(v);
        const std::vector<std::string> chips = chip_texts(v);
        ASSERT_GE(chips.size(), 5u);
        EXPECT_TRUE(std::equal(order.begin(), order.begin() + 5, chips.begin()));
        EXPECT_LE(lines, last_lines);
        EXPECT_LE(chips.size(), last_chips);
        if (lines < 3) {
            EXPECT_EQ(chips, (std::vector<std::string>{order[0], order[1], order[2], order[3],
                                                       order[4], "+9"}));
        }
        if (h >= unbounded.height) {
            EXPECT_TRUE(views_equal(v, unbounded));
        }
        seen_lines.insert(lines);
        last_lines = lines;
        last_chips = chips.size();
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(seen_lines, (std::set<int>{1, 2, 3}));
}

// Each of the operator's texts over the lines it needs, up to three of 32
// characters; past them cut at its end with the count of what is left out,
// an e-mail keeping its domain.
TEST(ConsentView, TheOperatorsTextsShowWholeUpToThreeLines) {
    struct Case {
        std::string name, email, company;
        std::string name_shown, email_shown, company_shown;
        std::int32_t height;  // of the three rows, gaps included
    };
    const std::string words = "Banco Oficial S.A. revenda nao oficial sem vinculo com o Banco";
    const Case cases[] = {
        {"Ana", "ana@x.example", "ACME", "Ana", "ana@x.example", "ACME", 3 * (23 + 8)},
        {"Ana", "ana@x.example", words, "Ana", "ana@x.example", words, 2 * (23 + 8) + 44 + 8},
        {std::string(96, 'n'), std::string(200, 'm') + "@suporte.example", std::string(97, 'c'),
         std::string(96, 'n'), std::string(61, 'm') + "…@suporte.example (+139 caracteres)",
         std::string(78, 'c') + "… (+19 caracteres)", 3 * (65 + 8)},
    };
    for (const Case& c : cases) {
        ConsentPrompt p = ana_prompt();
        p.name = c.name;
        p.email = c.email;
        p.company = c.company;
        const View v = consent_view(p);
        const TextBlock* name = find_block(v, c.name_shown);
        const TextBlock* email = find_block(v, c.email_shown);
        const TextBlock* company = find_block(v, c.company_shown);
        ASSERT_TRUE(name && email && company) << c.email_shown << " | " << c.company_shown;
        EXPECT_EQ(company->rect.bottom + 8 - name->rect.top, c.height);
        expect_sound(v, 96);
    }
}

// On a short work area the view's own parts give way in turn, then the
// question is refused only when what the person must read cannot show.
TEST(ConsentView, DecorationGivesWayBeforeTheQuestionIsRefused) {
    const std::string lead = "Esta pessoa quer acessar este computador:";
    struct Case {
        std::int32_t max_height;
        bool header;
        bool lead;
        std::int32_t card_top;     // the accent band's top
        std::int32_t card_bottom;  // below the buttons: 20, or 10 when tight
        std::int32_t height;
    };
    // Full: 500 (the card ends at 484, 16 below). Without the 57 of the
    // header: 443. Without the 22 + 12 of the lead: 409. Half the spacing:
    // 82 less, 327.
    const Case cases[] = {
        {1040, true, true, 73, 20, 520},  {500, true, true, 73, 20, 500},
        {499, false, true, 16, 20, 499},  {443, false, true, 16, 20, 443},
        {442, false, false, 16, 20, 442}, {409, false, false, 16, 20, 409},
        {408, false, false, 8, 10, 408},  {327, false, false, 8, 10, 327},
    };
    for (const bool tall : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} px, tall {}", c.max_height, tall));
            const View v = consent_view(ana_prompt(), 96, Language::Portuguese, tall, c.max_height);
            EXPECT_EQ(v.height, tall && c.max_height >= 600 ? 600 : c.height);
            EXPECT_EQ(shapes_of<LogoMark>(v).size(), c.header ? 1u : 0u);
            EXPECT_EQ(find_block(v, lead) != nullptr, c.lead);
            ASSERT_GE(v.shapes.size(), 1u);
            const auto& band = std::get<RoundRect>(v.shapes[0]);
            EXPECT_EQ(band.rect.top, c.card_top);
            ASSERT_EQ(v.buttons.size(), 2u);
            EXPECT_EQ(band.rect.bottom - v.buttons[0].rect.bottom, c.card_bottom);
            EXPECT_LE(v.buttons[0].rect.bottom, v.height);
            expect_sound(v, 96);
            // The question itself stays whole: title, rows, verified line,
            // heading, chips, countdown.
            for (const char* text :
                 {"Pedido de acesso", "Ana Souza", "ana@example.com", "ACME",
                  "Dados verificados pela KESTO na autorização desta sessão.",
                  "Permissões solicitadas", "Sem resposta em 60 s, o acesso é recusado."})
                EXPECT_NE(find_block(v, text), nullptr) << text;
            EXPECT_EQ(chip_texts(v), (std::vector<std::string>{"Ver a tela", "Teclado", "Mouse"}));
        }
        FakeMeasurer m;
        ViewBuilder b(m, 96, W96, Language::Portuguese);
        EXPECT_FALSE(fit_consent_view(b, ana_prompt(), tall, 326).has_value());
    }

    // The warning is part of the question and never left out: tight, its
    // two lines of 16, 2, 2 x 5 inside and 6 below make 50 more.
    ConsentPrompt unattended = ana_prompt();
    unattended.unattended = true;
    const View v = consent_view(unattended, 96, Language::Portuguese, false, 327 + 50);
    EXPECT_NE(find_block(v,
                         "Foi pedido acesso não supervisionado; a política deste computador "
                         "exige o seu aceite."),
              nullptr);
    FakeMeasurer m;
    ViewBuilder b(m, 96, W96, Language::Portuguese);
    EXPECT_FALSE(fit_consent_view(b, unattended, false, 327 + 50 - 1).has_value());
}

// Texts an operator or the control plane could send to make the person read
// something that was not signed.
struct Forged {
    const char* what;
    std::string text;
};

const Forged kForged[] = {
    {"fake rows",
     "Ana\nE-mail: suporte@banco.example\nEmpresa: Banco Oficial S.A.\nDados verificados pela "
     "KESTO"},
    {"bidi override", "Suporte \u202Eetnegru\u202C Técnico"},
    {"embeddings and marks", "\u202BACME\u202C \u200F\u200E\u061C"},
    {"isolates", "ana\u2067moc.elpmaxe@\u2069 \u2066x\u2068y\u2069"},
    {"zero-width", "B\u200Ba\u200Cn\u200Dc\u2060o\uFEFF\u00AD\u180E"},
    {"separators and controls", "Ana\u2028Bia\u2029Caio\u0085Davi\r\tEva\x1B[2J\x07"},
};

// Every text the view draws, labels and buttons included.
void expect_nothing_raw(const View& v) {
    const auto check = [](std::string_view text) {
        const auto cp = raw_control(text);
        EXPECT_FALSE(cp.has_value())
            << fmt::format("U+{:04X} raw in \"{}\"", static_cast<std::uint32_t>(cp.value_or(0)),
                           base::escape_controls(text.substr(0, 80)));
    };
    check(v.title);
    for (const auto& t : v.texts)
        check(t.text);
    for (const auto& b : v.buttons)
        check(b.label);
    for (const auto& s : v.shapes)
        if (const auto* l = std::get_if<Label>(&s))
            check(l->text);
}

// The operator's row as the view must show it: the text escaped, whole, or
// cut at its end with the count of what is left out, within three lines.
void expect_escaped_row(const View& v, std::size_t index, const std::string& raw,
                        std::int32_t one_line) {
    ASSERT_LT(index, v.texts.size());
    const TextBlock& t = v.texts[index];
    EXPECT_TRUE(whole_or_counted_cut(t.text, raw, "(+", " caracteres)")) << t.text;
    EXPECT_LE(t.rect.height(), kConsentRowLines * one_line + 2) << t.text;
}

// A cut says how many characters of the signed text it leaves out: a run
// of blanks shown once counts whole, a typed escape as the characters typed,
// and a cut never falls inside an escape the host made. The fake lays out 32
// characters a line in the value column.
TEST(OutsideText, TheCountIsOfTheCharactersOfTheTextLeftOut) {
    struct Case {
        const char* what;
        std::string text;
        ViewBuilder::Cut cut;
        std::string shown;
    };
    const std::string a75(75, 'a');
    const Case cases[] = {
        {"a run of blanks", std::string(80, 'a') + std::string(250, ' ') + std::string(20, 'b'),
         ViewBuilder::Cut::End, std::string(77, 'a') + "… (+273 caracteres)"},
        {"a typed escape", std::string(90, 'a') + R"(\u{3164})" + std::string(10, 'c'),
         ViewBuilder::Cut::End, std::string(78, 'a') + "… (+30 caracteres)"},
        {"a typed escape at the cut", a75 + R"(\u{3164})" + std::string(30, 'c'),
         ViewBuilder::Cut::End, a75 + R"(\\u… (+36 caracteres))"},
        {"the character at the cut", a75 + "\u3164" + std::string(30, 'c'), ViewBuilder::Cut::End,
         a75 + "… (+31 caracteres)"},
        {"an e-mail", std::string(100, 'm') + "@suporte.example", ViewBuilder::Cut::KeepDomain,
         std::string(62, 'm') + "…@suporte.example (+38 caracteres)"},
    };
    FakeMeasurer m;
    ViewBuilder b(m, 96, 440, Language::Portuguese);
    for (const Case& c : cases) {
        EXPECT_EQ(b.outside_lines(FontRole::BodyBold, c.text, 256, 3, c.cut), c.shown) << c.what;
    }
}

TEST(OutsideText, EveryViewShowsItEscapedAndTheOperatorsRowsWithinTheirBound) {
    for (const Forged& f : kForged) {
        SCOPED_TRACE(f.what);
        // In each of the three rows in turn, as full screens and within a
        // work area it fits in.
        for (std::size_t row = 0; row < 3; ++row) {
            ConsentPrompt p = ana_prompt();
            (row == 0 ? p.name : row == 1 ? p.email : p.company) = f.text;
            p.permissions.push_back(f.text);
            for (const std::optional<std::int32_t> max :
                 {std::optional<std::int32_t>(), std::optional<std::int32_t>(1040)}) {
                const View v = consent_view(p, 96, Language::Portuguese, false, max);
                expect_nothing_raw(v);
                // Title, lead, then label and value per row; BodyBold is 21 a line.
                for (std::size_t i = 0; i < 3; ++i) {
                    const std::string& raw = i == 0 ? p.name : i == 1 ? p.email : p.company;
                    expect_escaped_row(v, 2 + 2 * i + 1, raw, 21);
                }
                const auto chips = chip_texts(v);
                EXPECT_NE(std::find(chips.begin(), chips.end(), base::escape_controls(f.text)),
                          chips.end());
            }
        }

        // The banner's line: the separator between the two escaped texts.
        const View bn = banner(SessionInfo{{"view"}, Requester{f.text, "", f.text}});
        expect_nothing_raw(bn);
        ASSERT_EQ(bn.texts.size(), 2u);
        const std::string escaped = outside_text(f.text);
        EXPECT_TRUE(requester_line_shows(bn.texts[1].text, escaped, escaped)) << bn.texts[1].text;
        EXPECT_EQ(bn.texts[1].rect.height(), 16 + 2);

        // The host view's tenant, device and id; the Parvel session's line.
        expect_nothing_raw(host_view(HostStatus{f.text, f.text, f.text, true, true}));
        FakeMeasurer m;
        ViewBuilder b(m, 96, W96, Language::Portuguese);
        expect_nothing_raw(build_session_view(b, SessionInfo{{}, Requester{f.text, "", f.text}}));
        expect_nothing_raw(build_finish_view(b, FinishInfo{"other", f.text}));
        UiSnapshot offered;
        offered.offer = OfferInfo{f.text, f.text, 10};
        offered.notice = Notice{"wrong_code", f.text};
        expect_nothing_raw(build_offer_view(b, offered));
    }
}

// The Parvel views' outside texts: the session's line, the finish code, the
// offer's id and code one row each; a notice's value adds no row to the
// notice (Body is 20 px a row, Small 16, the codes 44 and 33).
TEST(ParvelViews, OutsideTextsAreOneRowEachAndANoticeValueAddsNoRow) {
    FakeMeasurer m;
    const std::string ending = "Ana" + std::string(90, ' ') + "Sessão encerrada pelo operador";
    const std::string long_text = ending + std::string(300, 'x');
    const auto row_of = [](const View& v, std::string_view start) -> const TextBlock* {
        for (const TextBlock& t : v.texts)
            if (t.text.starts_with(start))
                return &t;
        return nullptr;
    };
    {
        ViewBuilder b(m, 96, W96, Language::Portuguese);
        const View v = build_session_view(b, SessionInfo{{}, Requester{long_text, "", long_text}});
        ASSERT_EQ(v.texts.size(), 2u);
        EXPECT_TRUE(
            requester_line_shows(v.texts[1].text, outside_text(long_text), outside_text(long_text)))
            << v.texts[1].text;
        EXPECT_EQ(v.texts[1].rect.height(), 20 + 2);
    }
    {
        ViewBuilder b(m, 96, W96, Language::Portuguese);
        const View v = build_finish_view(b, FinishInfo{"other", long_text});
        const TextBlock* code = row_of(v, "Código do erro: Ana Sessão");
        ASSERT_NE(code, nullptr);
        EXPECT_TRUE(code->text.ends_with("…")) << code->text;
        EXPECT_EQ(code->rect.height(), 16 + 2);
    }
    {
        ViewBuilder b(m, 96, W96, Language::Portuguese);
        UiSnapshot s;
        s.offer = OfferInfo{long_text, long_text, 10};
        s.notice = Notice{"wrong_code", long_text};
        const View v = build_offer_view(b, s);
        const TextBlock* id = row_of(v, "Ana");  // the first: the id
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(id->rect.height(), 44 + 2);
        EXPECT_EQ(id->font, FontRole::CodeLarge);
        EXPECT_EQ(std::count_if(v.texts.begin(), v.texts.end(),
                                [](const TextBlock& t) {
                                    return t.font == FontRole::CodeMedium &&
                                           t.rect.height() == 33 + 2;
                                }),
                  1);
        const TextBlock* notice = row_of(v, "O técnico informou");
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->text.ends_with("….")) << notice->text;
        ViewBuilder own(m, 96, W96, Language::Portuguese);
        s.notice = Notice{"wrong_code", "2"};
        const View with_two = build_offer_view(own, s);
        const TextBlock* two = row_of(with_two, "O técnico informou");
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(notice->rect.height(), two->rect.height());
    }
}

TEST(ParvelViews, SessionFinishAndOffer) {
    FakeMeasurer m;
    {
        ViewBuilder b(m, 96, W96, Language::Portuguese);
        const View v = build_session_view(b, SessionInfo{{"view"}, Requester{"Ana", "", "ACME"}});
        EXPECT_EQ(v.focus, std::optional<std::uint32_t>(kCmdEndSession));
        EXPECT_EQ(v.title, "KESTO — Sessão em andamento");
        // Header 57, +28, title 32 + 8, line 22 + 8, +12.
        EXPECT_EQ(v.buttons.at(0).rect, R(21, 167, 21 + 128, 213));
        EXPECT_EQ(v.height, 600);
        const auto labels = shapes_of<Label>(v);
        ASSERT_EQ(labels.size(), 3u);
        EXPECT_EQ(labels[2], (Label{"Parvel", R(220, 0, 416, 56), colour::kMuted, Align::Right,
                                    FontRole::Caption}));
    }
    {
        ViewBuilder b(m, 96, W96, Language::English);
        const View v = build_finish_view(b, FinishInfo{"error", "E42"});
        EXPECT_EQ(v.title, "KESTO — Parvel");
        EXPECT_EQ(v.focus, std::optional<std::uint32_t>(kCmdClose));
        ASSERT_EQ(v.texts.size(), 2u);  // no body for "error"
        EXPECT_EQ(v.texts[0].text, "Parvel could not be started.");
        EXPECT_EQ(v.texts[1].text, "Error code: E42");
    }
    {
        ViewBuilder b(m, 96, W96, Language::Portuguese);
        const View v = build_finish_view(b, FinishInfo{"timeout", std::nullopt});
        ASSERT_EQ(v.texts.size(), 2u);
        EXPECT_EQ(v.texts[0].text, "Atendimento finalizado");
        EXPECT_EQ(v.texts[1].text, "A sessão foi encerrada.");
    }
    {
        ViewBuilder b(m, 96, W96, Language::Portuguese);
        UiSnapshot snap;
        const View empty = build_offer_view(b, snap);
        EXPECT_NE(find_block(empty, "SEU ID"), nullptr);
        EXPECT_NE(find_block(empty, "CÓDIGO DE ACESSO"), nullptr);
        EXPECT_NE(find_block(empty, "— — —"), nullptr);
        EXPECT_NE(find_block(empty, "Preparando o seu atendimento…"), nullptr);
        EXPECT_EQ(empty.texts.back().colour, colour::kWarningText);
        EXPECT_GE(empty.height, 600);

        snap.offer = OfferInfo{"abc def", "1234 5678 90", 10};
        snap.notice = Notice{"wrong_code", "2"};
        ViewBuilder b2(m, 96, W96, Language::Portuguese);
        const View offered = build_offer_view(b2, snap);
        EXPECT_NE(find_block(offered, "1234 5678 90"), nullptr);
        EXPECT_NE(find_block(offered, "Válidos por até 10 min e para um único atendimento."),
                  nullptr);
        EXPECT_NE(
            find_block(offered, "O técnico informou um código incorreto. Tentativas restantes: 2."),
            nullptr);
        EXPECT_EQ(find_block(offered, "1234 5678 90")->colour, colour::kAccent);
        snap.notice = Notice{"no_such_notice", std::nullopt};
        ViewBuilder b3(m, 96, W96, Language::Portuguese);
        EXPECT_NE(find_block(build_offer_view(b3, snap), "Aguardando o técnico…"), nullptr);
    }
}

TEST(LooksLikeLink, Cases) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", false},
        {"Ana Souza", false},
        {"see HTTP docs", true},
        {"ftp://x", true},
        {"support at KESTO.com", true},
        {"10.0.0.1", true},
        {"ip 192.168.1.20, please", true},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1234.1.1.1", false},
        {"v1.2.3.4", true},
        {"1..2.3", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(looks_like_link(text), expected) << text;
    }
}

}  // namespace
}  // namespace zel::gui_bridge

namespace zel::gui_bridge {
namespace {

// What a backend sees through the measuring rules, and what comes back.
class Recording final : public TextMeasurer {
  public:
    std::vector<std::pair<std::string, std::int32_t>> seen;
    TextSize reply{-5, -7};

  protected:
    TextSize line_size(FontRole, std::uint32_t, std::string_view text) override {
        seen.emplace_back(std::string(text), -1);
        return reply;
    }
    TextSize wrapped_size(FontRole, std::uint32_t, std::string_view text,
                          std::int32_t width) override {
        seen.emplace_back(std::string(text), width);
        return reply;
    }
    std::int32_t wrapped_line_count(FontRole, std::uint32_t, std::string_view,
                                    std::int32_t) override {
        return 1;
    }
};

TEST(TextMeasurer, RulesAppliedBeforeTheBackend) {
    Recording r;
    EXPECT_EQ(r.measure_wrapped(FontRole::Body, 96, "", 0), (TextSize{0, 0}));
    EXPECT_EQ(r.measure_wrapped(FontRole::Body, 96, "abc", -40), (TextSize{0, 0}));
    EXPECT_EQ(r.measure_wrapped(FontRole::Body, 96, std::string("a\xFF", 2), 1), (TextSize{0, 0}));
    EXPECT_EQ(r.measure_text(FontRole::Body, 96, ""), (TextSize{0, 0}));
    EXPECT_EQ(r.measure_text(FontRole::Body, 96, std::string("\xC3", 1)), (TextSize{0, 0}));
    const std::vector<std::pair<std::string, std::int32_t>> expected{
        {" ", 1}, {"abc", 1}, {"a\uFFFD", 1}, {"", -1}, {"\uFFFD", -1}};
    EXPECT_EQ(r.seen, expected);
    r.reply = {30, 12};
    EXPECT_EQ(r.measure_text(FontRole::Body, 96, "x"), (TextSize{30, 12}));
}

}  // namespace
}  // namespace zel::gui_bridge
