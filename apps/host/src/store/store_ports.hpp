#pragma once
// The session core's disk ports over the data directory's records.

#include <memory>

#include "store/records.hpp"
#include "zel/agent_core/ports.hpp"

namespace kesto::host {

class MarksPort final : public zel::agent_core::EpochMarksPort {
  public:
    explicit MarksPort(std::shared_ptr<MarksStore> store) : store_(std::move(store)) {}
    zel::proto::EpochMarks load() override { return store_->current_marks(); }
    [[nodiscard]] std::expected<void, zel::agent_core::PortError> save(
        const zel::proto::EpochMarks& marks) override;

  private:
    std::shared_ptr<MarksStore> store_;
};

class KeyListCachePort final : public zel::agent_core::KeyListCachePort {
  public:
    explicit KeyListCachePort(std::filesystem::path data_dir) : cache_(std::move(data_dir)) {}
    std::optional<zel::agent_core::ByteVec> load() override { return cache_.read_key_list_cache(); }
    void store(std::span<const std::uint8_t> bytes) override { cache_.write_key_list_cache(bytes); }

  private:
    KeyListCache cache_;
};

}  // namespace kesto::host
