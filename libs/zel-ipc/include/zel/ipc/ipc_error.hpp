#pragma once
// The error of the service-helper channel: I/O, a refused frame, a refused
// handshake, or the peer closing the stream at a frame boundary.

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "zel/platform/io_error.hpp"

namespace zel::ipc {

// The fixed texts of BadFrame and Handshake.
namespace ipc_text {
inline constexpr std::string_view kFrameTooLarge = "quadro grande demais";
inline constexpr std::string_view kBadFrameLength = "comprimento de quadro inválido";
inline constexpr std::string_view kBadJson = "JSON inválido";
inline constexpr std::string_view kBadUtf8 = "UTF-8 inválido";
inline constexpr std::string_view kBadVideoFrame = "quadro de vídeo inválido";
inline constexpr std::string_view kUnexpectedPayload = "carga inesperada";
inline constexpr std::string_view kUnknownType = "tipo de mensagem desconhecido";
inline constexpr std::string_view kBadBootstrap = "bootstrap inválido";

inline constexpr std::string_view kUnexpectedMessage = "mensagem inesperada";
inline constexpr std::string_view kVersionMismatch = "versão de IPC diferente";
inline constexpr std::string_view kBadServerProof = "prova do serviço inválida";
inline constexpr std::string_view kBadClientProof = "prova do auxiliar inválida";
inline constexpr std::string_view kNotLaunchedHelper = "cliente do pipe não é o auxiliar lançado";
}  // namespace ipc_text

struct [[nodiscard]] IpcError {
    enum class Kind { Io, BadFrame, Handshake, Closed };
    Kind kind = Kind::Closed;
    platform::IoError io;   // Io
    std::string_view text;  // BadFrame, Handshake

    static IpcError from_io(platform::IoError e) { return {Kind::Io, e, {}}; }
    static IpcError bad_frame(std::string_view t) { return {Kind::BadFrame, {}, t}; }
    static IpcError handshake(std::string_view t) { return {Kind::Handshake, {}, t}; }
    static IpcError closed() { return {Kind::Closed, {}, {}}; }

    friend bool operator==(const IpcError&, const IpcError&) = default;
};

// "E/S: {}", "quadro inválido: {}", "aperto de mão recusado: {}",
// "conexão encerrada".
std::string to_text(const IpcError& error);

}  // namespace zel::ipc

template <>
struct fmt::formatter<zel::ipc::IpcError> : fmt::formatter<std::string_view> {
    auto format(const zel::ipc::IpcError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(zel::ipc::to_text(e), ctx);
    }
};
