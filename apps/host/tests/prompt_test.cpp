#include "console/prompt.hpp"

#include <gtest/gtest.h>

#include <sstream>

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

// The operator's texts are shown whole up to three lines of an 80-column
// terminal; beyond that each is cut at its end and the cut says how much it
// leaves out, never inside an escape; an e-mail keeps its domain.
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
         std::string(kConsentValueChars - 20, 'x') + "… (+791 caracteres)"},
        // 207 'a', then U+3164 shown as its 8-character escape: never split.
        {std::string(207, 'a') + "\u3164" + std::string(100, 'b'), false,
         std::string(207, 'a') + "… (+101 caracteres)"},
        {std::string(300, 'm') + "@suporte.example", true,
         std::string(kConsentValueChars - 16 - 19, 'm') + "…@suporte.example (+106 caracteres)"},
    };
    for (const Case& c : cases) {
        const std::string shown = console_consent_value(c.text, c.email);
        EXPECT_EQ(shown, c.shown);
    }
    std::ostringstream out;
    kesto::host::print_consent_request(
        ConsentQuestion{"Ana", "ana@example.com", std::string(1000, 'x'), {}, false}, out);
    EXPECT_NE(out.str().find("Empresa  : " + std::string(kConsentValueChars - 20, 'x') +
                             "… (+791 caracteres)\nPermissões"),
              std::string::npos);
}

}  // namespace
