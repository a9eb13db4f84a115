#include "zel/gui_bridge/text_tables.hpp"

#include <array>

namespace zel::gui_bridge {
namespace {

// Portuguese is the reference: every key, every placeholder. The other two
// hold the same keys in the same order and keep every placeholder.
constexpr std::array<TextRow, kTextRows> kPortuguese{{
    {"app.pv", "Parvel"},
    {"offer.yourId", "Seu ID"},
    {"offer.code", "Código de acesso"},
    {"offer.hint", "Informe ao técnico. Você aprova antes de qualquer acesso."},
    {"offer.validity", "Válidos por até {minutes} min e para um único atendimento."},
    {"offer.antiScam",
     "A KESTO nunca liga pedindo acesso ao seu computador. Só informe o ID e o código a quem você "
     "chamou."},
    {"offer.waiting", "Aguardando o técnico…"},
    {"offer.loading", "Preparando o seu atendimento…"},
    {"notice.requesting_id", "Pedindo um ID de atendimento…"},
    {"notice.pake_ok", "Código confirmado pelo técnico. Aguardando o pedido de acesso…"},
    {"notice.wrong_code", "O técnico informou um código incorreto. Tentativas restantes: {value}."},
    {"notice.consent_rejected", "Acesso recusado. Nada foi transmitido."},
    {"notice.consent_timeout", "O pedido de acesso expirou sem resposta e foi recusado."},
    {"notice.revoked", "Acesso revogado."},
    {"notice.session_ended", "Sessão encerrada."},
    {"consent.title", "Pedido de acesso"},
    {"consent.lead", "Esta pessoa quer acessar este computador:"},
    {"consent.name", "Nome"},
    {"consent.email", "E-mail"},
    {"consent.company", "Empresa"},
    {"consent.verified", "Dados verificados pela KESTO na autorização desta sessão."},
    {"consent.permissions", "Permissões solicitadas"},
    {"consent.unattended",
     "Foi pedido acesso não supervisionado; a política deste computador exige o seu aceite."},
    {"consent.allow", "Permitir"},
    {"consent.deny", "Recusar"},
    {"consent.countdown", "Sem resposta em {seconds} s, o acesso é recusado."},
    {"consent.more", "(+{count} caracteres)"},
    {"perm.view", "Ver a tela"},
    {"perm.keyboard", "Teclado"},
    {"perm.mouse", "Mouse"},
    {"perm.clipboard", "Área de transferência"},
    {"perm.files", "Arquivos"},
    {"session.title", "Sessão em andamento"},
    {"session.by", "{name} · {company}"},
    {"session.end", "Encerrar"},
    {"session.region", "Sessão remota em andamento"},
    {"finish.title", "Atendimento finalizado"},
    {"finish.ended", "Atendimento encerrado."},
    {"finish.refused", "Acesso não permitido. Nada foi transmitido."},
    {"finish.locked",
     "Código bloqueado depois de 3 tentativas erradas. Para um novo atendimento, abra o Parvel de "
     "novo."},
    {"finish.expired", "O código expirou. Para um novo atendimento, abra o Parvel de novo."},
    {"finish.revoked", "Acesso revogado."},
    {"finish.other", "A sessão foi encerrada."},
    {"finish.user_closed", "Parvel encerrado."},
    {"finish.lost", "Conexão com o servidor perdida."},
    {"finish.error", "Não foi possível iniciar o Parvel."},
    {"finish.clock",
     "O relógio deste computador está incorreto. Ajuste a data e a hora para automático e tente de "
     "novo."},
    {"finish.network",
     "Sem conexão com a internet ou o acesso ao serviço KESTO está bloqueado nesta rede."},
    {"finish.unavailable", "Serviço temporariamente indisponível, tente em instantes."},
    {"finish.code", "Código do erro: {code}"},
    {"finish.close", "Fechar"},
    {"host.title", "Este computador"},
    {"host.device", "Computador"},
    {"host.company", "Empresa"},
    {"host.deviceId", "Identificador"},
    {"host.status", "Status"},
    {"host.online", "Online"},
    {"host.offline", "Offline"},
    {"host.service", "Serviço KESTO"},
    {"host.serviceOk", "Conectado"},
    {"host.serviceDown", "Desconectado"},
    {"host.unknown", "Não informado"},
    {"host.note", "Acessos supervisionados só começam depois que você clicar em Permitir."},
    {"host.loading", "Carregando o estado deste computador…"},
    {"tray.open", "Abrir KESTO"},
}};

constexpr std::array<TextRow, kTextRows> kEnglish{{
    {"app.pv", "Parvel"},
    {"offer.yourId", "Your ID"},
    {"offer.code", "Access code"},
    {"offer.hint", "Tell the technician. You approve before any access."},
    {"offer.validity", "Valid for up to {minutes} min and for a single support session."},
    {"offer.antiScam",
     "KESTO never calls asking for access to your computer. Only give the ID and the code to "
     "someone you called."},
    {"offer.waiting", "Waiting for the technician…"},
    {"offer.loading", "Preparing your support session…"},
    {"notice.requesting_id", "Requesting a support ID…"},
    {"notice.pake_ok", "Code confirmed by the technician. Waiting for the access request…"},
    {"notice.wrong_code", "The technician entered a wrong code. Attempts left: {value}."},
    {"notice.consent_rejected", "Access refused. Nothing was transmitted."},
    {"notice.consent_timeout", "The access request expired without an answer and was refused."},
    {"notice.revoked", "Access revoked."},
    {"notice.session_ended", "Session ended."},
    {"consent.title", "Access request"},
    {"consent.lead", "This person wants to access this computer:"},
    {"consent.name", "Name"},
    {"consent.email", "E-mail"},
    {"consent.company", "Company"},
    {"consent.verified", "Details verified by KESTO in the authorization of this session."},
    {"consent.permissions", "Requested permissions"},
    {"consent.unattended",
     "Unattended access was requested; this computer's policy requires your approval."},
    {"consent.allow", "Allow"},
    {"consent.deny", "Refuse"},
    {"consent.countdown", "Without an answer in {seconds} s, access is refused."},
    {"consent.more", "(+{count} characters)"},
    {"perm.view", "View the screen"},
    {"perm.keyboard", "Keyboard"},
    {"perm.mouse", "Mouse"},
    {"perm.clipboard", "Clipboard"},
    {"perm.files", "Files"},
    {"session.title", "Session in progress"},
    {"session.by", "{name} · {company}"},
    {"session.end", "End"},
    {"session.region", "Remote session in progress"},
    {"finish.title", "Support session finished"},
    {"finish.ended", "Support session ended."},
    {"finish.refused", "Access not allowed. Nothing was transmitted."},
    {"finish.locked",
     "Code blocked after 3 wrong attempts. For a new support session, open Parvel again."},
    {"finish.expired", "The code expired. For a new support session, open Parvel again."},
    {"finish.revoked", "Access revoked."},
    {"finish.other", "The session was ended."},
    {"finish.user_closed", "Parvel closed."},
    {"finish.lost", "Connection to the server lost."},
    {"finish.error", "Parvel could not be started."},
    {"finish.clock",
     "This computer's clock is wrong. Set the date and time to automatic and try again."},
    {"finish.network",
     "No internet connection, or access to the KESTO service is blocked on this network."},
    {"finish.unavailable", "Service temporarily unavailable, try again in a moment."},
    {"finish.code", "Error code: {code}"},
    {"finish.close", "Close"},
    {"host.title", "This computer"},
    {"host.device", "Computer"},
    {"host.company", "Company"},
    {"host.deviceId", "Identifier"},
    {"host.status", "Status"},
    {"host.online", "Online"},
    {"host.offline", "Offline"},
    {"host.service", "KESTO service"},
    {"host.serviceOk", "Connected"},
    {"host.serviceDown", "Disconnected"},
    {"host.unknown", "Not provided"},
    {"host.note", "Supervised access only starts after you click Allow."},
    {"host.loading", "Loading this computer's status…"},
    {"tray.open", "Open KESTO"},
}};

constexpr std::array<TextRow, kTextRows> kSpanish{{
    {"app.pv", "Parvel"},
    {"offer.yourId", "Su ID"},
    {"offer.code", "Código de acceso"},
    {"offer.hint", "Infórmelos al técnico. Usted aprueba antes de cualquier acceso."},
    {"offer.validity", "Válidos por hasta {minutes} min y para una única atención."},
    {"offer.antiScam",
     "KESTO nunca llama pidiendo acceso a su computadora. Informe el ID y el código solo a quien "
     "usted llamó."},
    {"offer.waiting", "Esperando al técnico…"},
    {"offer.loading", "Preparando su atención…"},
    {"notice.requesting_id", "Solicitando un ID de atención…"},
    {"notice.pake_ok", "Código confirmado por el técnico. Esperando la solicitud de acceso…"},
    {"notice.wrong_code", "El técnico informó un código incorrecto. Intentos restantes: {value}."},
    {"notice.consent_rejected", "Acceso rechazado. No se transmitió nada."},
    {"notice.consent_timeout", "La solicitud de acceso expiró sin respuesta y fue rechazada."},
    {"notice.revoked", "Acceso revocado."},
    {"notice.session_ended", "Sesión finalizada."},
    {"consent.title", "Solicitud de acceso"},
    {"consent.lead", "Esta persona quiere acceder a esta computadora:"},
    {"consent.name", "Nombre"},
    {"consent.email", "Correo electrónico"},
    {"consent.company", "Empresa"},
    {"consent.verified", "Datos verificados por KESTO en la autorización de esta sesión."},
    {"consent.permissions", "Permisos solicitados"},
    {"consent.unattended",
     "Se solicitó acceso no supervisado; la política de esta computadora exige su aceptación."},
    {"consent.allow", "Permitir"},
    {"consent.deny", "Rechazar"},
    {"consent.countdown", "Sin respuesta en {seconds} s, el acceso se rechaza."},
    {"consent.more", "(+{count} caracteres)"},
    {"perm.view", "Ver la pantalla"},
    {"perm.keyboard", "Teclado"},
    {"perm.mouse", "Mouse"},
    {"perm.clipboard", "Portapapeles"},
    {"perm.files", "Archivos"},
    {"session.title", "Sesión en curso"},
    {"session.by", "{name} · {company}"},
    {"session.end", "Finalizar"},
    {"session.region", "Sesión remota en curso"},
    {"finish.title", "Atención finalizada"},
    {"finish.ended", "Atención terminada."},
    {"finish.refused", "Acceso no permitido. No se transmitió nada."},
    {"finish.locked",
     "Código bloqueado después de 3 intentos incorrectos. Para una nueva atención, abra Parvel de "
     "nuevo."},
    {"finish.expired", "El código expiró. Para una nueva atención, abra Parvel de nuevo."},
    {"finish.revoked", "Acceso revocado."},
    {"finish.other", "La sesión fue finalizada."},
    {"finish.user_closed", "Parvel cerrado."},
    {"finish.lost", "Se perdió la conexión con el servidor."},
    {"finish.error", "No fue posible iniciar Parvel."},
    {"finish.clock",
     "El reloj de esta computadora está incorrecto. Ajuste la fecha y la hora en automático e "
     "intente de nuevo."},
    {"finish.network",
     "Sin conexión a internet o el acceso al servicio KESTO está bloqueado en esta red."},
    {"finish.unavailable", "Servicio temporalmente no disponible, intente en unos instantes."},
    {"finish.code", "Código del error: {code}"},
    {"finish.close", "Cerrar"},
    {"host.title", "Esta computadora"},
    {"host.device", "Computadora"},
    {"host.company", "Empresa"},
    {"host.deviceId", "Identificador"},
    {"host.status", "Estado"},
    {"host.online", "En línea"},
    {"host.offline", "Sin conexión"},
    {"host.service", "Servicio KESTO"},
    {"host.serviceOk", "Conectado"},
    {"host.serviceDown", "Desconectado"},
    {"host.unknown", "No informado"},
    {"host.note",
     "Los accesos supervisados solo comienzan después de que usted haga clic en Permitir."},
    {"host.loading", "Cargando el estado de esta computadora…"},
    {"tray.open", "Abrir KESTO"},
}};
constexpr std::string_view kMissing = "?";

std::optional<std::string_view> find_text(Language language, std::string_view key) {
    for (const TextRow& row : text_table(language)) {
        if (row.key == key) {
            return row.text;
        }
    }
    return std::nullopt;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (const auto n : names) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::span<const TextRow, kTextRows> text_table(Language language) {
    switch (language) {
        case Language::English:
            return kEnglish;
        case Language::Spanish:
            return kSpanish;
        case Language::Portuguese:
            break;
    }
    return kPortuguese;
}

std::string_view tr(Language language, std::string_view key) {
    if (auto text = find_text(language, key)) {
        return *text;
    }
    if (auto text = find_text(Language::Portuguese, key)) {
        return *text;
    }
    return kMissing;
}

std::string tr_fill(Language language, std::string_view key,
                    std::span<const Placeholder> placeholders) {
    std::string text(tr(language, key));
    for (const Placeholder& p : placeholders) {
        const std::string pattern = "{" + std::string(p.name) + "}";
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = text.find(pattern); at != std::string::npos;
             at = text.find(pattern, from)) {
            out.append(text, from, at - from);
            out.append(p.value);
            from = at + pattern.size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

std::string tr_fill(Language language, std::string_view key,
                    std::initializer_list<Placeholder> placeholders) {
    return tr_fill(language, key,
                   std::span<const Placeholder>(placeholders.begin(), placeholders.size()));
}

bool is_acting_permission(std::string_view permission) {
    return is_one_of(permission, {"view", "keyboard", "mouse", "clipboard", "files"});
}

std::string perm_text(Language language, std::string_view permission) {
    if (is_acting_permission(permission)) {
        return std::string(tr(language, "perm." + std::string(permission)));
    }
    return std::string(permission);
}

std::string_view finish_text(Language language, std::string_view reason) {
    if (is_one_of(reason, {"ended", "refused", "locked", "expired", "revoked", "other",
                           "user_closed", "lost", "error", "clock", "network", "unavailable"})) {
        return tr(language, "finish." + std::string(reason));
    }
    return tr(language, "finish.other");
}

std::optional<std::string> notice_text(Language language, const Notice& notice) {
    const std::string key = "notice." + notice.key;
    if (!find_text(language, key)) {
        return std::nullopt;
    }
    return tr_fill(language, key, {{"value", notice.value ? std::string_view(*notice.value) : ""}});
}

}  // namespace zel::gui_bridge
