/*
 * Renders an IpcError as one Portuguese phrase: a prefix chosen by kind, then the detail from the
 * member that kind uses; Closed carries no detail and falls out of the switch.
 */
#include "zel/ipc/ipc_error.hpp"

namespace zel::ipc {

std::string to_text(const IpcError& error) {
    switch (error.kind) {
        case IpcError::Kind::Io:
            return fmt::format("E/S: {}", platform::to_text(error.io));
        case IpcError::Kind::BadFrame:
            return fmt::format("quadro inválido: {}", error.text);
        case IpcError::Kind::Handshake:
            return fmt::format("aperto de mão recusado: {}", error.text);
        case IpcError::Kind::Closed:
            break;
    }
    return "conexão encerrada";
}

}  // namespace zel::ipc
