#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zel::gui_bridge
