#include "zel/update/update_error.hpp"

#include <fmt/format.h>

#include "zel/base/os_error.hpp"

namespace zel::update {

UpdateError UpdateError::io_error(std::error_code ec) {
    UpdateError e = of(UpdateErrorKind::Io);
    e.text = base::os_error_text(ec);
    e.io = ec;
    return e;
}

UpdateError UpdateError::io_error(std::string_view step, std::error_code ec) {
    UpdateError e = io_error(ec);
    e.text = fmt::format("{}: {}", step, e.text);
    return e;
}

std::string to_text(const UpdateError& error) {
    switch (error.kind) {
        case UpdateErrorKind::ManifestRejected:
            return fmt::format("manifesto recusado: {}",
                               error.manifest ? identity::to_text(*error.manifest) : "");
        case UpdateErrorKind::Disabled:
            return "atualização desabilitada: nenhuma chave de release fixada neste binário";
        case UpdateErrorKind::KeyClash:
            return "chave de release igual a uma chave de autorização (têm de ser separadas)";
        case UpdateErrorKind::ProductOrChannel:
            return "manifesto de outro produto ou canal";
        case UpdateErrorKind::Rollback:
            return fmt::format("rollback de manifesto recusado (seq {} abaixo da marca {})",
                               error.seq, error.mark);
        case UpdateErrorKind::NoArtifact:
            return fmt::format("sem artefato para o alvo {}", error.text);
        case UpdateErrorKind::PackageRejected:
            return fmt::format("pacote recusado: {}", error.text);
        case UpdateErrorKind::Download:
            return fmt::format("download: {}", error.text);
        case UpdateErrorKind::Io:
            return fmt::format("E/S: {}", error.text);
        case UpdateErrorKind::State:
            return fmt::format("estado: {}", error.text);
    }
    return {};
}

std::string_view debug_name(UpdateErrorKind kind) noexcept {
    switch (kind) {
        case UpdateErrorKind::ManifestRejected:
            return "ManifestRejected";
        case UpdateErrorKind::Disabled:
            return "Disabled";
        case UpdateErrorKind::KeyClash:
            return "KeyClash";
        case UpdateErrorKind::ProductOrChannel:
            return "ProductOrChannel";
        case UpdateErrorKind::Rollback:
            return "Rollback";
        case UpdateErrorKind::NoArtifact:
            return "NoArtifact";
        case UpdateErrorKind::PackageRejected:
            return "PackageRejected";
        case UpdateErrorKind::Download:
            return "Download";
        case UpdateErrorKind::Io:
            return "Io";
        case UpdateErrorKind::State:
            return "State";
    }
    return "?";
}

}  // namespace zel::update
