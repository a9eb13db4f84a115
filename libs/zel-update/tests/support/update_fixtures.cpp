/*
 * Gives the update tests a common world: one fixed signing key, manifests signed with it, and
 * updaters that accept that key over a caller's folder. Manifests and updaters agree because both
 * take the key from the same function and the target from the same constant. The remaining helpers
 * write small shell scripts as programs and run them, so a test tells which release is at a path
 * by what it prints.
 */
#include "update_fixtures.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>

#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "zel/base/hex.hpp"
#include "zel/crypto/digest.hpp"
#include "zel/update/release_keys.hpp"

namespace zel::update::testing {

const identity::SigningKey& release_signing_key() {
    // Built on the first call and kept; the fixed seed gives the same key in each run, so
    // signatures made in one process verify in another.
    static const auto key = [] {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(0x5a);
        return identity::SigningKey::from_seed(seed);
    }();
    return key;
}

std::string release_key_hex() {
    return base::hex_text(release_signing_key().public_key().bytes());
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zel-update-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so the path is taken from the buffer only after the
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

BuildIdentity test_identity() {
    return {"kesto-host", kTestTarget, 1, identity::ReleaseChannel::Stable};
}

identity::UpdateManifest manifest_for(std::uint64_t seq, std::uint64_t iat) {
    identity::UpdateManifest m;
    m.product = "kesto-host";
    m.channel = identity::ReleaseChannel::Stable;
    m.seq = seq;
    m.version = "0.2.0";
    m.iat = iat;
    // Valid for one day: iat 1'799'999'990 gives exp 1'800'086'390.
    m.exp = iat + 86'400;
    m.min_seq = 0;
    m.rollout = 100;
    // Digest and size here describe no real body; a test that stages a package needs an entry from
    // artifact_of.
    m.artifacts.push_back({kTestTarget, "https://127.0.0.1/kesto-host", {}, 1});
    return m;
}

std::vector<std::uint8_t> signed_manifest(const identity::UpdateManifest& m) {
    auto bytes = identity::sign_update_manifest(m, release_signing_key());
    if (!bytes)
        throw std::runtime_error(identity::to_text(bytes.error()));
    return *bytes;
}

identity::ManifestArtifact artifact_of(const std::vector<std::uint8_t>& body, std::string url) {
    return {kTestTarget, std::move(url), crypto::sha256(body), body.size()};
}

Updater make_updater(const std::filesystem::path& root, std::uint32_t account) {
    auto u = updater_new({release_signing_key().public_key()}, {}, test_identity(), root / "bin",
                         "kesto-host", root / "data" / "update", account);
    if (!u)
        throw std::runtime_error(to_text(u.error()));
    return std::move(*u);
}

Updater make_updater_for_build(const std::filesystem::path& root, std::uint64_t seq) {
    BuildIdentity build = test_identity();
    // Only the seq differs from make_updater's build, so both updaters work on the same executable
    // and state.
    build.seq = seq;
    auto u = updater_new({release_signing_key().public_key()}, {}, std::move(build), root / "bin",
                         "kesto-host", root / "data" / "update");
    if (!u)
        throw std::runtime_error(to_text(u.error()));
    return std::move(*u);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> program(std::string_view says) {
    return bytes_of(fmt::format("#!/bin/sh\necho {}\n", says));
}

void write_program(const std::filesystem::path& path, std::string_view says) {
    const auto body = program(says);
    write_text(path, std::string(body.begin(), body.end()));
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

std::string run(const std::filesystem::path& path) {
    FILE* p = ::popen(fmt::format("'{}' 2>/dev/null", path.string()).c_str(), "r");
    if (!p)
        return {};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    ::pclose(p);
    // echo's newline goes, so a script for "2" compares equal to "2".
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

bool present_at(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling one counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    // Truncating keeps an existing file's inode, so its other hard links see the new text too.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace zel::update::testing
