/*
 * Turns Boost error codes into the transport's error type and renders that error in two ways: a
 * Portuguese sentence for people, and a compact debug form built from the kind's name and its
 * fields. The kind decides which fields are read: the I/O code, the size details or the free text.
 * A new kind therefore needs a case in debug_name and to_text, and one in debug_text too if it
 * carries details.
 */
#include "zel/transport/error.hpp"

#include <fmt/format.h>

#include "zel/base/debug_text.hpp"
#include "zel/base/os_error.hpp"

namespace zel::transport {

// Boost's system and generic categories are different objects from the standard ones. Rebuilding
// the code with the same value and the matching std category lets it compare equal to errors made
// by the standard library.
TransportError TransportError::from_io(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return from_io(std::error_code(ec.value(), std::system_category()));
    if (ec.category() == boost::system::generic_category())
        return from_io(std::error_code(ec.value(), std::generic_category()));
    // Other categories, such as Asio's own errors, go through Boost's conversion, which keeps
    // their message.
    return from_io(static_cast<std::error_code>(ec));
}

std::string_view debug_name(TransportError::Kind kind) noexcept {
    using K = TransportError::Kind;
    switch (kind) {
        case K::Io:
            return "Io";
        case K::Config:
            return "Config";
        case K::Sdp:
            return "Sdp";
        case K::Candidate:
            return "Candidate";
        case K::Engine:
            return "Engine";
        case K::TooLarge:
            return "TooLarge";
        case K::FingerprintNotBound:
            return "FingerprintNotBound";
        case K::FingerprintMismatch:
            return "FingerprintMismatch";
        case K::InvalidState:
            return "InvalidState";
        case K::Busy:
            return "Busy";
        case K::Closed:
            return "Closed";
    }
    // Reached only by a value that matches no case above. Without a default, compilers that check
    // enum switches can report a kind left out.
    return "?";
}

std::string to_text(const TransportError& e) {
    using K = TransportError::Kind;
    switch (e.kind) {
        case K::Io:
            return fmt::format("E/S: {}", base::os_error_text(e.io));
        case K::Config:
            return fmt::format("configuração: {}", e.text);
        case K::Sdp:
            return fmt::format("SDP: {}", e.text);
        case K::Candidate:
            return fmt::format("candidato ICE: {}", e.text);
        case K::Engine:
            return fmt::format("motor WebRTC: {}", e.text);
        case K::TooLarge:
            // An SDP of 70000 bytes against a limit of 65536 reads "sdp com 70000 bytes excede o
            // limite de 65536".
            return fmt::format("{} com {} bytes excede o limite de {}", e.what, e.size, e.limit);
        case K::FingerprintNotBound:
            return "fingerprint DTLS remoto ainda não vinculado ao contexto assinado";
        case K::FingerprintMismatch:
            return "fingerprint DTLS remoto diverge do esperado; sessão abortada";
        case K::InvalidState:
            return fmt::format("estado inválido: {}", e.text);
        case K::Busy:
            return "buffer de envio cheio; tente de novo";
        case K::Closed:
            return "sessão encerrada";
    }
    return {};
}

std::string debug_text(const TransportError& e) {
    using K = TransportError::Kind;
    const auto name = debug_name(e.kind);
    switch (e.kind) {
        case K::Io:
            return fmt::format("Io({})", base::debug_quoted(base::os_error_text(e.io)));
        case K::Config:
        case K::Sdp:
        case K::Candidate:
        case K::Engine:
        case K::InvalidState:
            return fmt::format("{}({})", name, base::debug_quoted(e.text));
        case K::TooLarge:
            // Doubled braces are fmt's escape for literal ones.
            return fmt::format("TooLarge {{ what: {}, size: {}, limit: {} }}",
                               base::debug_quoted(e.what), e.size, e.limit);
        // Kinds without details print their name alone, so Busy gives just "Busy".
        default:
            return std::string(name);
    }
}

}  // namespace zel::transport
