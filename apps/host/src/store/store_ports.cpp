#include "store/store_ports.hpp"

namespace kesto::host {

std::expected<void, zel::agent_core::PortError> MarksPort::save(
    const zel::proto::EpochMarks& marks) {
    // A disk that refuses now may take the write later.
    if (auto saved = store_->save_marks(marks); !saved)
        return std::unexpected(zel::agent_core::PortError::temporary(saved.error()));
    return {};
}

}  // namespace kesto::host
