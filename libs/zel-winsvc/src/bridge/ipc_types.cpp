#include "zel/winsvc/bridge/ipc_types.hpp"

#include <fmt/format.h>

namespace zel::winsvc {

std::string to_text(const IpcError& error) {
    switch (error.kind) {
    case IpcError::Kind::Io:
        return fmt::format("E/S: {}", error.text);
    case IpcError::Kind::BadFrame:
        return fmt::format("quadro inválido: {}", error.text);
    case IpcError::Kind::Handshake:
        return fmt::format("aperto de mão recusado: {}", error.text);
    case IpcError::Kind::Closed:
        break;
    }
    return "conexão encerrada";
}

std::string debug_text(const IpcMessage& message) {
    return fmt::format("Message({})", message.index());
}

IpcReader::~IpcReader() {
    if (!in_)
        return;
    std::lock_guard lock(in_->mutex);
    in_->reader_gone = true;
    in_->items.clear();
}

IpcWriter::~IpcWriter() {
    if (!out_)
        return;
    std::lock_guard lock(out_->mutex);
    out_->writer_gone = true;
    out_->ready.notify_all();
}

std::pair<MemoryEnd, MemoryEnd> memory_connection() {
    auto ab = std::make_shared<MemoryLine>();
    auto ba = std::make_shared<MemoryLine>();
    return {MemoryEnd{IpcReader(ba, ab), IpcWriter(ab)}, MemoryEnd{IpcReader(ab, ba), IpcWriter(ba)}};
}

std::expected<IpcMessage, IpcError> ipc_read_msg(IpcReader& reader) {
    std::unique_lock lock(reader.in_->mutex);
    reader.in_->ready.wait(lock,
                           [&] { return !reader.in_->items.empty() || reader.in_->writer_gone; });
    if (reader.in_->items.empty())
        return std::unexpected(IpcError{IpcError::Kind::Closed, {}});
    IpcMessage message = std::move(reader.in_->items.front());
    reader.in_->items.pop_front();
    return message;
}

std::expected<void, IpcError> ipc_write_msg(IpcWriter& writer, const IpcMessage& message) {
    std::lock_guard lock(writer.out_->mutex);
    if (writer.out_->reader_gone)
        return std::unexpected(IpcError{IpcError::Kind::Io, "Broken pipe (os error 32)"});
    writer.out_->items.push_back(message);
    writer.out_->ready.notify_all();
    return {};
}

std::expected<void, IpcError> ipc_write_msg_within(IpcWriter& writer, const IpcMessage& message,
                                                   std::chrono::milliseconds) {
    return ipc_write_msg(writer, message);
}

}  // namespace zel::winsvc
