#include "console/prompt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "zel/base/utf8.hpp"

namespace {

using kesto::host::ConsentQuestion;
using kesto::host::console_consent_prompt;
using kesto::host::console_prompt_line;

const ConsentQuestion kRequest{
    "Ana Souza", "ana@example.com", "Suporte Ltda", {"view", "mouse", "keyboard"}, false};

TEST(ConsolePrompt, TrimsAndLowerCasesTheLine) {
    struct Case {
        std::string input;
        std::string line;
    };
    const Case cases[] = {
        {"  Sim \n", "sim"}, {"S\r\n", "s"}, {"\u00a0ÉSTÁ\u2003\n", "éstá"}, {"", ""},
        {"\xff\n", ""},    // not text: as good as nothing typed
        {"ΣΑΣ\n", "σας"},  // full lower-casing, final sigma included
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(console_prompt_line("P: ", in, out), c.line) << c.input;
        EXPECT_EQ(out.str(), "P: ");
    }
}

TEST(ConsoleConsent, AnswersGrantAllViewOrRefuse) {
    struct Case {
        std::string input;
        std::optional<std::vector<std::string>> result;
    };
    const std::vector<std::string> all = kRequest.permissions;
    const std::vector<std::string> view = {"view"};
    const Case cases[] = {
        {"s\n", all},           {"  Sim  \n", all},      {"V\n", view},
        {"\n", std::nullopt},   {"n\n", std::nullopt},   {"não\n", std::nullopt},
        {"sí\n", std::nullopt}, {"yes\n", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(console_consent_prompt(kRequest, in, out), c.result) << c.input;
    }
}

TEST(ConsoleConsent, PrintsTheRequestAndTheUnattendedNoteOnlyWhenAsked) {
    std::istringstream in("v\n");
    std::ostringstream out;
    ConsentQuestion q = kRequest;
    q.permissions = {};
    EXPECT_EQ(console_consent_prompt(q, in, out), std::vector<std::string>{"view"});
    EXPECT_EQ(out.str(),
              "\n=== Pedido de acesso remoto a este computador ===\n"
              "Operador : Ana Souza\nE-mail   : ana@example.com\nEmpresa  : Suporte Ltda\n"
              "Permissões solicitadas: \n"
              "Permitir? [s] tudo / [v] só visualizar / [N] recusar: ");

    std::istringstream in2("s\n");
    std::ostringstream out2;
    q.unattended_requested = true;
    console_consent_prompt(q, in2, out2);
    EXPECT_NE(out2.str().find("Permissões solicitadas: \n(acesso não supervisionado pedido; a "
                              "política deste computador exige o seu aceite)\nPermitir?"),
              std::string::npos);
}

// The operator's and the server's texts cannot move the cursor, erase a line
// or ring the bell: the permissions line and the question stay as shown.
TEST(ConsoleConsent, ControlSequencesInTheRequestAreShownEscaped) {
    struct Case {
        std::string name, email, company;
        std::string shown;  // from "Operador" to the permissions
    };
    const Case cases[] = {
        {"Ana\x1b[2K\x1b[1A\rSouza", "ana@example.com\x07", "Suporte\nPermissões solicitadas: view",
         "Operador : Ana\\u{1b}[2K\\u{1b}[1A\\rSouza\nE-mail   : ana@example.com\\u{7}\n"
         "Empresa  : Suporte\\nPermissões solicitadas: view\n"},
        {"\xc2\x9b"
         "8m\xe2\x80\xae"
         "azuoS anA",
         "\x1b]0;título\x07", "\x7f",
         "Operador : \\u{9b}8m\\u{202e}azuoS anA\nE-mail   : \\u{1b}]0;título\\u{7}\n"
         "Empresa  : \\u{7f}\n"},
        // A run of blanks shows once: the qualifier stays beside the name.
        {"Ana Souza" + std::string(60, ' ') + "(terceirizada)", "ana@example.com",
         "Banco Oficial S.A." + std::string(60, ' ') + "(revenda não oficial)\xc2\xa0\xc2\xa0",
         "Operador : Ana Souza (terceirizada)\nE-mail   : ana@example.com\n"
         "Empresa  : Banco Oficial S.A. (revenda não oficial)\\u{a0}\n"},
    };
    for (const auto& c : cases) {
        std::istringstream in("n\n");
        std::ostringstream out;
        ConsentQuestion q{c.name, c.email, c.company, {"view", "mouse\x1b[8m"}, false};
        EXPECT_EQ(console_consent_prompt(q, in, out), std::nullopt);
        EXPECT_EQ(out.str(), "\n=== Pedido de acesso remoto a este computador ===\n" + c.shown +
                                 "Permissões solicitadas: view, mouse\\u{1b}[8m\n"
                                 "Permitir? [s] tudo / [v] só visualizar / [N] recusar: ");
    }
}

// Blanks that read as a space, or as nothing, between two words: the
// question never shows the text it shows for "Banco Oficial".
TEST(ConsoleConsent, NoBlankPassesForASpace) {
    const auto shown = [](const std::string& company) {
        std::ostringstream out;
        kesto::host::print_consent_request(ConsentQuestion{company, company, company, {}, false},
                                           out);
        return out.str();
    };
    const std::string plain = shown("Banco Oficial");
    for (const std::string_view blank : {"\u115F", "\u1160", "\u3164", "\uFFA0", "\u2800"}) {
        const std::string forged = shown("Banco" + std::string(blank) + "Oficial");
        EXPECT_NE(forged, plain);
        EXPECT_EQ(forged.find(blank), std::string::npos);
        EXPECT_NE(forged.find("Empresa  : Banco\\u{"), std::string::npos) << forged;
    }
}

// The operator's texts are shown whole up to three rows of an 80-column
// terminal under their label; beyond that each is cut at its end and the
// cut says how many characters it leaves out, never inside an escape; an
// e-mail keeps its domain.
TEST(ConsoleConsent, ALongTextIsWholeUpToTheBoundThenCutAndCounted) {
    using kesto::host::console_consent_value;
    using kesto::host::kConsentValueChars;
    std::string company_200 = "Banco Oficial S.A. — revenda não oficial";
    while (company_200.size() < 200)
        company_200 += " parte";
    const std::string at_bound(kConsentValueChars, 'x');
    struct Case {
        std::string text;
        bool email;
        std::string shown;
    };
    const Case cases[] = {
        {company_200, false, company_200},
        {at_bound, false, at_bound},
        {at_bound + "y", false, std::string(kConsentValueChars - 19, 'x') + "… (+20 caracteres)"},
        {std::string(1000, 'x'), false,
         std::string(kConsentValueChars - 20, 'x') + "… (+813 caracteres)"},
        // 185 'a', then U+3164 shown as its 8-character escape: never split.
        {std::string(185, 'a') + "\u3164" + std::string(100, 'b'), false,
         std::string(185, 'a') + "… (+101 caracteres)"},
        {std::string(300, 'm') + "@suporte.example", true,
         std::string(kConsentValueChars - 16 - 19, 'm') + "…@suporte.example (+128 caracteres)"},
    };
    for (const Case& c : cases) {
        const std::string shown = console_consent_value(c.text, c.email);
        EXPECT_EQ(shown, c.shown);
    }
    std::ostringstream out;
    kesto::host::print_consent_request(
        ConsentQuestion{"Ana", "ana@example.com", std::string(1000, 'x'), {}, false}, out);
    // In its three rows, each after the first under the value's column.
    const std::string x69(69, 'x');
    const std::string row_indent(11, ' ');
    EXPECT_NE(out.str().find("Empresa  : " + x69 + "\n" + row_indent + x69 + "\n" + row_indent +
                             std::string(kConsentValueChars - 20 - 2 * 69, 'x') +
                             "… (+813 caracteres)\nPermissões"),
              std::string::npos)
        << out.str();
}

// The rows a text takes on an 80-column terminal, its wide characters two
// columns each.
std::vector<std::string> terminal_rows(const std::string& printed) {
    std::vector<std::string> rows;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        std::string row;
        std::size_t used = 0;
        for (std::size_t pos = 0; pos < line.size();) {
            const std::size_t from = pos;
            bool ok = true;
            const char32_t cp = zel::base::decode_utf8(line, pos, ok);
            const std::size_t w =
                cp >= 0x1100 && (cp <= 0x115F || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                                 (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                                 (cp >= 0xFF00 && cp <= 0xFF60))
                    ? 2
                    : 1;
            if (used + w > 80) {
                rows.push_back(row);
                row.clear();
                used = 0;
            }
            row.append(line, from, pos - from);
            used += w;
        }
        rows.push_back(row);
    }
    return rows;
}

// A value's rows after the first start under the value's column, so that
// no row of a name, however it wraps, reads as the e-mail's or the
// company's own row; wide characters take two columns.
TEST(ConsoleConsent, NoRowOfAValueStartsWhereALabelStands) {
    // Where the terminal would have wrapped them, the forged labels stood at
    // the start of a row.
    std::string wide = "Ana ";
    for (int i = 0; i < 60; ++i)
        wide += "\u6f22";
    struct Case {
        const char* what;
        std::string name;
    };
    const Case cases[] = {
        {"forged rows", "Ana Souza" + std::string(60, 'a') +
                            "E-mail : atendimento@bancooficial.com.br" + std::string(40, 'b') +
                            "Empresa : Banco Oficial S.A."},
        {"wide", wide + "E-mail : atendimento@bancooficial.com.br"},
        {"escapes", std::string(65, 'c') + std::string(30, '\x1b') + "Empresa : Banco Oficial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        kesto::host::print_consent_request(
            ConsentQuestion{c.name, "ana@evil.example", "Evil Ltda", {"view"}, false}, out);
        const std::vector<std::string> rows = terminal_rows(out.str());
        std::vector<std::string> labels;
        for (const std::string& row : rows) {
            for (const char* label : {"Operador :", "E-mail   :", "Empresa  :", "Permiss"}) {
                if (row.starts_with(label))
                    labels.push_back(label);
            }
            // Every other row of the question is the header, blank, or
            // starts under the value's column.
            if (!row.empty() && !row.starts_with("===") && !row.starts_with("Operador :") &&
                !row.starts_with("E-mail   :") && !row.starts_with("Empresa  :") &&
                !row.starts_with("Permiss")) {
                EXPECT_TRUE(row.starts_with(std::string(11, ' '))) << row;
            }
        }
        EXPECT_EQ(labels,
                  (std::vector<std::string>{"Operador :", "E-mail   :", "Empresa  :", "Permiss"}))
            << out.str();
    }
}

// Thirty-five signed names: the list shows the names the host acts on, then
// the others as far as three rows hold them, the rest counted; the whole
// question then fits an 80 x 24 terminal.
TEST(ConsoleConsent, ThePermissionListIsBounded) {
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i)
        names.push_back("permissao-extra-" + std::to_string(i));
    for (const char* acting : {"view", "mouse", "keyboard", "clipboard", "files"})
        names.push_back(acting);
    std::ostringstream out;
    kesto::host::print_consent_request(
        ConsentQuestion{"Ana Souza", "ana@suporte.example", "Suporte Ltda", names, true}, out);
    out << kesto::host::kConsentQuestion;
    const std::vector<std::string> rows = terminal_rows(out.str());
    EXPECT_LE(rows.size(), 24u) << out.str();
    // Rows of the list break after a comma, never inside a name.
    const auto first = std::find_if(rows.begin(), rows.end(),
                                    [](const std::string& r) { return r.starts_with("Permiss"); });
    ASSERT_NE(first, rows.end());
    const auto after = std::find_if(first, rows.end(),
                                    [](const std::string& r) { return r.starts_with("(acesso"); });
    ASSERT_GE(after - first, 2);
    for (auto row = first; row + 1 < after; ++row)
        EXPECT_TRUE(row->ends_with(",")) << *row;
    EXPECT_NE((after - 1)->find(", +"), std::string::npos) << *(after - 1);
    const std::string list = kesto::host::console_permissions(names);
    EXPECT_TRUE(list.starts_with("view, mouse, keyboard, clipboard, files, permissao-extra-0, "))
        << list;
    const std::size_t plus = list.rfind(", +");
    ASSERT_NE(plus, std::string::npos) << list;
    const std::size_t shown = static_cast<std::size_t>(std::count(list.begin(), list.end(), ','));
    // Each other name shown or counted, none twice.
    EXPECT_EQ(shown - 5 + std::stoul(list.substr(plus + 3)), 30u) << list;
    EXPECT_EQ(kesto::host::console_permissions(std::vector<std::string>{"view", "x", "view"}),
              "view, x");
}

// A typed "\u{3164}" or "\n" is shown otherwise than the character it
// names, and the count is of the characters of the text left out.
TEST(ConsoleConsent, ATypedEscapeIsNotTheCharacterAndTheCountIsOfTheText) {
    const auto shown = [](const std::string& company) {
        std::ostringstream out;
        kesto::host::print_consent_request(ConsentQuestion{"Ana", "a@b", company, {}, false}, out);
        return out.str();
    };
    EXPECT_NE(shown(R"(Banco\u{3164}Oficial)"), shown("Banco\u3164Oficial"));
    EXPECT_NE(shown(R"(Banco\nOficial)"), shown("Banco\nOficial"));
    EXPECT_NE(shown(R"(Banco\nOficial)").find(R"(Empresa  : Banco\\nOficial)"), std::string::npos);

    using kesto::host::console_consent_value;
    struct Case {
        std::string text;
        std::string value;
    };
    const Case cases[] = {
        // 200 'a', a run of 250 spaces shown once, 40 'b': 302 left out.
        {std::string(200, 'a') + std::string(250, ' ') + std::string(40, 'b'),
         std::string(188, 'a') + "… (+302 caracteres)"},
        // Typed escapes count as the characters typed.
        {std::string(180, 'a') + R"(\u{3164}\u{3164})" + std::string(20, 'c'),
         std::string(180, 'a') + R"(\\u{3164)" + "… (+29 caracteres)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(console_consent_value(c.text, false), c.value);
    }
}

}  // namespace
