#pragma once
// The paired identity: "device.json" joined with the protected device key,
// checked to belong together.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zel/agent_core/context.hpp"

namespace kesto::host {

class SecretStore;

using DeviceIdentity = zel::agent_core::DeviceIdentity;

// Built once at start and shared read-only.
[[nodiscard]] std::expected<std::shared_ptr<const DeviceIdentity>, std::string> load_device_identity(
    const std::filesystem::path& data_dir, const SecretStore& secrets);
[[nodiscard]] std::expected<std::shared_ptr<const DeviceIdentity>, std::string> load_device_identity(
    const std::filesystem::path& data_dir);

}  // namespace kesto::host
