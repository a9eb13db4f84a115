#pragma once
// A release key, manifests signed with it, and an updater over a fresh
// temporary folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zel/identity/update.hpp"
#include "zel/update/updater.hpp"

namespace zel::update::testing {

inline constexpr std::uint64_t kNow = 1'800'000'000;
inline constexpr const char* kTestTarget = "x86_64-unknown-linux-gnu";

const identity::SigningKey& release_signing_key();
std::string release_key_hex();

// A removed-on-exit folder under the system's temporary directory.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// seq 2, build seq 1, rollout 100, one artifact for the build's target.
identity::UpdateManifest manifest_for(std::uint64_t seq, std::uint64_t iat = kNow - 10);
std::vector<std::uint8_t> signed_manifest(const identity::UpdateManifest& m);

identity::ManifestArtifact artifact_of(const std::vector<std::uint8_t>& body,
                                       std::string url = "https://127.0.0.1/p");

// "kesto-host" on x86_64-unknown-linux-gnu, build seq 1, stable: the
// default build settings, whatever this build was configured with.
BuildIdentity test_identity();
Updater make_updater(const std::filesystem::path& root, std::uint32_t account = current_account());
// The same paths for a build of another seq: the version a swap installs.
Updater make_updater_for_build(const std::filesystem::path& root, std::uint64_t seq);

std::vector<std::uint8_t> bytes_of(std::string_view text);

// A real program for swaps: a shell script that prints `says`.
std::vector<std::uint8_t> program(std::string_view says);
void write_program(const std::filesystem::path& path, std::string_view says);
// What the file at `path` prints when run; empty when it cannot run.
std::string run(const std::filesystem::path& path);
// Whether anything (a link included) bears the name.
bool present_at(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace zel::update::testing
