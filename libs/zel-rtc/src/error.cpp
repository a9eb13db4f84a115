#include "zel/rtc/error.hpp"

#include <fmt/format.h>

#include "zel/crypto/random.hpp"

namespace zel::rtc {

Error random_source_error() {
    return Error{ErrorKind::Crypto,
                 std::string(zel::crypto::to_text(zel::crypto::RandomError::Unavailable))};
}

std::string to_text(const Error& error) {
    switch (error.kind) {
        case ErrorKind::Sdp:
        case ErrorKind::Candidate:
            return error.detail;
        case ErrorKind::Stun:
            return fmt::format("STUN: {}", error.detail);
        case ErrorKind::Ice:
            return fmt::format("ICE: {}", error.detail);
        case ErrorKind::InvalidState:
            return fmt::format("estado inválido do endpoint: {}", error.detail);
        case ErrorKind::Unsupported:
            return fmt::format("ainda não implementado: {}", error.detail);
        case ErrorKind::Disconnected:
            return "endpoint desconectado";
        case ErrorKind::Crypto:
            return fmt::format("criptografia: {}", error.detail);
        case ErrorKind::Dtls:
            return fmt::format("DTLS: {}", error.detail);
        case ErrorKind::Sctp:
            return fmt::format("SCTP: {}", error.detail);
    }
    return error.detail;
}

}  // namespace zel::rtc
