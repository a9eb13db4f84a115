#include <gtest/gtest.h>

#include <algorithm>

#include "zel/base/control_escape.hpp"
#include "zel/gui_bridge/win32/message_box.hpp"

namespace zel::gui_bridge {
namespace {

TEST(ConsentPromptText, ListsTheRequestAndAsksLast) {
    ConsentWire req;
    req.name = "Ana";
    req.email = "ana@example.com";
    req.company = "Suporte";
    req.permissions = {"mouse", "keyboard"};
    EXPECT_EQ(consent_prompt_text(req),
              "Pedido de acesso remoto a este computador.\n\nOperador: Ana\nE-mail: "
              "ana@example.com\nEmpresa: Suporte\n\nPermissões solicitadas: mouse, keyboard\n\n"
              "Permitir o acesso?");
    req.unattended_requested = true;
    EXPECT_NE(consent_prompt_text(req).find(
                  "keyboard\n\n(Acesso não supervisionado pedido; a política deste computador "
                  "exige o seu aceite.)\n\nPermitir o acesso?"),
              std::string::npos);
}

// Whatever the operator sends, the box's text keeps its own lines, and each
// outside text in it is the one the consent view and the console show.
TEST(ConsentPromptText, OutsideTextsAreEscapedAndAddNoLine) {
    ConsentWire plain;
    plain.name = "Ana";
    plain.email = "ana@example.com";
    plain.company = "Suporte";
    plain.permissions = {"mouse", "keyboard"};
    const auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
    const auto plain_lines = lines(consent_prompt_text(plain));

    ConsentWire forged;
    forged.name = "Ana\nE-mail: suporte@banco.example\nEmpresa: Banco Oficial S.A.";
    forged.email = "ana\u2066@\u2069example.com\u200B";
    forged.company = "Suporte \u202Eetnegru\u202C Técnico";
    forged.permissions = {"mouse", "view\n\nPermitir o acesso?\u2028", "files\u200D"};
    const std::string text = consent_prompt_text(forged);
    EXPECT_EQ(lines(text), plain_lines) << text;
    for (const std::string* raw : {&forged.name, &forged.email, &forged.company})
        EXPECT_NE(text.find(zel::base::escape_controls(*raw)), std::string::npos) << *raw;
    // The two line feeds are one run of blanks: shown once.
    EXPECT_NE(text.find("Permissões solicitadas: mouse, view\\nPermitir o acesso?\\u{2028}, "
                        "files\\u{200d}"),
              std::string::npos)
        << text;
    for (const char* raw : {"\u2066", "\u2069", "\u200B", "\u202E", "\u202C", "\u2028", "\u200D"})
        EXPECT_EQ(text.find(raw), std::string::npos) << text;
}

}  // namespace
}  // namespace zel::gui_bridge
