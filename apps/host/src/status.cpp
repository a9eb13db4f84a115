#include "status.hpp"

#include <fmt/format.h>

#include <iostream>

#include "config_load.hpp"
#include "zel/base/unix_time.hpp"
#include "identity.hpp"
#include "store/records.hpp"
#include "store/secret_store.hpp"
#include "zel/identity/authz_keys.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/identity/device/pairing_code.hpp"
#include "zel/proto/base64url.hpp"
#include "zel/url/redact.hpp"

namespace kesto::host {

namespace {

std::string display_url(const zel::url::Url& url) {
    return zel::url::redacted_url_text(url.serialization());
}

std::expected<void, std::string> report(const std::filesystem::path& config_path,
                                        std::ostream& out, std::uint64_t now_unix) {
    auto config = load_config(config_path);
    if (!config) return std::unexpected(std::move(config.error()));
    const auto data_dir = config_data_dir(*config);
    const auto line = [&out](std::string_view text) { out << text << '\n' << std::flush; };

    line(fmt::format("Configuração : {}", config_path.string()));
    line(fmt::format("Dados        : {}", data_dir.string()));
    line(fmt::format("F4           : {}", display_url(config->servers.agent_api)));
    line(fmt::format("F1           : {}", display_url(config->servers.auth_api)));
    line(fmt::format("F5           : {}", display_url(config->servers.signaling)));
    auto audience = signaling_audience(*config);
    if (!audience) return std::unexpected(std::move(audience.error()));
    line(fmt::format("Audiência    : {}", *audience));
    const DpapiSecretStore secrets(data_dir);
    line(fmt::format("Guarda chave : {}", secrets.name()));
    line(fmt::format("Política     : não supervisionado {}, consentimento {} s",
                     config->policy.allow_unattended ? "permitido" : "desligado",
                     config->policy.consent_timeout_secs));

    auto identity = load_device_identity(data_dir, secrets);
    if (identity) {
        const auto& id = **identity;
        line(fmt::format("Dispositivo  : {}", zel::proto::encode_base64url(id.device_id)));
        line(fmt::format("Contratante  : {}", zel::proto::encode_base64url(id.tenant_id)));
        const auto kid = zel::identity::kid_of_public_key(id.signing_key.public_key());
        line(fmt::format("Impressão    : {}", zel::identity::pairing_fingerprint_text(kid)));
    } else {
        line(fmt::format("Dispositivo  : {}", identity.error()));
    }

    auto marks = load_marks(data_dir);
    if (!marks) return std::unexpected(std::move(marks.error()));
    const auto current = (*marks)->current_marks();
    line(fmt::format("Marcas epoch : dispositivo {}, contratante {}", current.device_epoch,
                     current.tenant_epoch));

    const auto cached = KeyListCache(data_dir).read_key_list_cache();
    if (!cached) {
        line("Chaves authz : sem lista em cache (obtida no próximo run)");
        return {};
    }
    auto root = parse_trust_root_key(*config);
    if (!root) return std::unexpected(std::move(root.error()));
    auto list = zel::identity::verify_authz_key_list(*cached, *root, now_unix);
    if (!list) {
        line(fmt::format("Chaves authz : cache recusado ({})", zel::identity::to_text(list.error())));
        return {};
    }
    std::size_t active = 0;
    for (const auto& entry : list->entries) {
        if (entry.state == zel::identity::KeyState::Active) ++active;
    }
    line(fmt::format("Chaves authz : {} ativas, lista válida até {} (s Unix)", active,
                     list->not_after));
    return {};
}

}  // namespace

std::expected<void, std::string> print_status(const std::filesystem::path& config_path,
                                              std::ostream& out, std::uint64_t now_unix) {
    auto done = report(config_path, out, now_unix);
    // A report that never reached its reader (a full disk, a closed output)
    // is a failure, whatever the report itself found.
    if (done && !out) return std::unexpected(std::string("saída padrão: falha ao escrever o relatório"));
    return done;
}

std::expected<void, std::string> print_status(const std::filesystem::path& config_path) {
    return print_status(config_path, std::cout, zel::base::unix_now());
}

}  // namespace kesto::host
