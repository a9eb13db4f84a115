#include "zel/identity/device/pairing_error.hpp"

#include <fmt/format.h>

#include <ostream>

#include "zel/base/debug_text.hpp"
#include "zel/crypto/random.hpp"

namespace zel::identity {
namespace {

struct Info {
    std::string_view name;
    std::string_view text;
};

Info info(ChallengeError error) noexcept {
    switch (error) {
        case ChallengeError::Unknown:
            return {"Unknown", "desafio desconhecido"};
        case ChallengeError::Expired:
            return {"Expired", "desafio expirado"};
        case ChallengeError::PurposeMismatch:
            return {"PurposeMismatch", "finalidade do desafio não confere"};
        case ChallengeError::Consumed:
            return {"Consumed", "desafio já consumido"};
        case ChallengeError::InvalidValidity:
            return {"InvalidValidity", "validade do desafio fora de (0, 120] s"};
        case ChallengeError::Duplicate:
            return {"Duplicate", "challenge_id duplicado"};
        case ChallengeError::Rng:
            return {"Rng", crypto::to_text(crypto::RandomError::Unavailable)};
    }
    return {"Unknown", "desafio desconhecido"};
}

Info info(PairingErrorKind kind) noexcept {
    using K = PairingErrorKind;
    switch (kind) {
        case K::Malformed:
            return {"Malformed", "COSE/CBOR malformado"};
        case K::NotCanonical:
            return {"NotCanonical", "CBOR não determinístico"};
        case K::InvalidFormat:
            return {"InvalidFormat", "formato do payload inválido: "};
        case K::WrongPurpose:
            return {"WrongPurpose", "purpose diferente do esperado para a rota"};
        case K::BadSignature:
            return {"BadSignature", "assinatura inválida"};
        case K::KidMismatch:
            return {"KidMismatch", "kid do cabeçalho, do payload ou da chave divergem"};
        case K::Challenge:
            return {"Challenge", "desafio: "};
        case K::ChallengeMismatch:
            return {"ChallengeMismatch", "nonce ou vínculo do desafio diverge do emitido"};
        case K::KeyUnknown:
            return {"KeyUnknown", "chave desconhecida"};
        case K::KeyNotActive:
            return {"KeyNotActive", "chave não está ativa"};
        case K::WeakKey:
            return {"WeakKey", "chave pública fraca (ordem pequena) ou inválida"};
        case K::DeviceMismatch:
            return {"DeviceMismatch", "dispositivo diverge do token ou do desafio"};
        case K::TenantMismatch:
            return {"TenantMismatch", "contratante diverge do vínculo"};
        case K::DeviceRevoked:
            return {"DeviceRevoked", "dispositivo revogado"};
        case K::NotAccepted:
            return {"NotAccepted", "dispositivo aguardando aceite local (só token restrito)"};
        case K::NotAwaitingAcceptance:
            return {"NotAwaitingAcceptance", "dispositivo não está aguardando aceite local"};
        case K::AcceptanceExpired:
            return {"AcceptanceExpired", "prazo do aceite local esgotado"};
        case K::StaleToken:
            return {"StaleToken", "token de dispositivo de época anterior ou de escopo errado"};
        case K::KeySeq:
            return {"KeySeq", "key_seq fora de sequência"};
        case K::KeyReused:
            return {"KeyReused", "chave pública já usada (ativa, histórica ou pendente)"};
        case K::InvalidCode:
            return {"InvalidCode", "código de pareamento inválido"};
        case K::CodePolicy:
            return {"CodePolicy", "código abaixo da entropia mínima ou fora do alfabeto"};
        case K::InvalidAudience:
            return {"InvalidAudience", "audiência inválida"};
        case K::PairingUnknown:
            return {"PairingUnknown", "pareamento desconhecido ou expirado"};
        case K::PairingClosed:
            return {"PairingClosed", "código de pareamento já fechado"};
        case K::PairingContested:
            return {"PairingContested", "código de pareamento contestado"};
        case K::FingerprintMismatch:
            return {"FingerprintMismatch", "impressão digital não confere"};
        case K::PolicyOutOfBounds:
            return {"PolicyOutOfBounds", "política fora dos pisos de engenharia"};
        case K::Conflict:
            return {"Conflict", "conflito de estado (compare-and-set perdido)"};
        case K::Rng:
            return {"Rng", crypto::to_text(crypto::RandomError::Unavailable)};
    }
    return {"Malformed", "COSE/CBOR malformado"};
}

}  // namespace

std::string_view to_text(ChallengeError error) noexcept {
    return info(error).text;
}
std::string_view debug_name(ChallengeError error) noexcept {
    return info(error).name;
}
std::ostream& operator<<(std::ostream& out, ChallengeError error) {
    return out << debug_name(error);
}

std::string to_text(const PairingError& error) {
    const auto i = info(error.kind);
    switch (error.kind) {
        case PairingErrorKind::InvalidFormat:
            return fmt::format("{}{}", i.text, error.detail);
        case PairingErrorKind::Challenge:
            return fmt::format("{}{}", i.text, to_text(error.challenge));
        default:
            return std::string(i.text);
    }
}

std::string debug_text(const PairingError& error) {
    const auto i = info(error.kind);
    switch (error.kind) {
        case PairingErrorKind::InvalidFormat:
            return fmt::format("{}({})", i.name, base::debug_quoted(error.detail));
        case PairingErrorKind::Challenge:
            return fmt::format("{}({})", i.name, debug_name(error.challenge));
        default:
            return std::string(i.name);
    }
}

std::ostream& operator<<(std::ostream& out, const PairingError& error) {
    return out << debug_text(error);
}

PairingError pairing_error_from(const ContextError& error) {
    switch (error.kind) {
        case ContextErrorKind::Malformed:
            return PairingError::of(PairingErrorKind::Malformed);
        case ContextErrorKind::NotDeterministic:
            return PairingError::of(PairingErrorKind::NotCanonical);
        case ContextErrorKind::Invalid:
            return PairingError::invalid_format(error.detail);
        case ContextErrorKind::BadSignature:
            return PairingError::of(PairingErrorKind::BadSignature);
        case ContextErrorKind::KeyMismatch:
            return PairingError::of(PairingErrorKind::KidMismatch);
        default:
            return PairingError::of(PairingErrorKind::Malformed);
    }
}

}  // namespace zel::identity
