#include "zel/update/update_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "file_io.hpp"
#include "private_dir.hpp"
#include "zel/base/hex.hpp"
#include "zel/base/try.hpp"
#include "zel/json/reader.hpp"
#include "zel/json/writer.hpp"

namespace zel::update {
namespace {

using json::Field;
using json::Reader;
using json::Status;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::array<std::string_view, 3> kPhaseNames = {"idle", "swapping", "pending_health"};

constexpr Field kStateFields[] = {{"manifest_seq", true}, {"manifest_iat", true},
                                  {"failed_seqs", true},  {"phase", true},
                                  {"prev_file", false},   {"not_restored_seq", false}};
constexpr Field kFileFields[] = {{"device", true}, {"inode", true}, {"sha256", false}};
constexpr Field kSwappingFields[] = {{"seq", true}, {"prev_seq", true}};
constexpr Field kPendingFields[] = {{"seq", true}, {"prev_seq", true}, {"attempts", true}};

Status read_u64(Reader& r, std::uint64_t& out) {
    return r.read_u64(out, "u64", kU64Max);
}

// The tag may stand anywhere in the object, so the other members are kept
// whole until the variant is known.
Status read_phase(Reader& r, Phase& out) {
    std::optional<std::size_t> tag;
    json::Value::Object members;
    auto scan = r.read_object(
        "internally tagged enum Phase", [&](std::string_view name, Reader& r) -> Status {
            if (name == "phase") {
                if (tag)
                    return std::unexpected(
                        json::Error{json::duplicate_field("phase"), std::nullopt});
                std::size_t index = 0;
                if (auto s = r.read_variant(kPhaseNames, index); !s)
                    return s;
                tag = index;
                return {};
            }
            members.push_back(json::Member{name, json::Value()});
            return r.read(members.back().value);
        });
    if (!scan)
        return scan;
    if (!tag)
        return std::unexpected(r.fail(json::missing_field("phase")));

    const json::Value kept(std::move(members));
    Reader over = Reader::over(kept);
    switch (*tag) {
        case 0:
            out = phase::Idle{};  // other members carry nothing
            return {};
        case 1: {
            phase::Swapping s;
            auto read = over.read_record(
                {"struct variant Phase::Swapping", kSwappingFields},
                [&](std::size_t f, Reader& r) { return read_u64(r, f == 0 ? s.seq : s.prev_seq); });
            if (!read)
                return read;
            out = s;
            return {};
        }
        default: {
            phase::PendingHealth p;
            auto read = over.read_record({"struct variant Phase::PendingHealth", kPendingFields},
                                         [&](std::size_t f, Reader& r) -> Status {
                                             if (f == 2)
                                                 return r.read(p.attempts);
                                             return read_u64(r, f == 0 ? p.seq : p.prev_seq);
                                         });
            if (!read)
                return read;
            out = p;
            return {};
        }
    }
}

Status read_prev_file(Reader& r, std::optional<PrevFile>& out) {
    std::uint64_t device = 0, inode = 0;
    std::optional<identity::Bytes32> sha256;
    auto read =
        r.read_record({"struct PrevFile", kFileFields}, [&](std::size_t f, Reader& r) -> Status {
            if (f < 2)
                return read_u64(r, f == 0 ? device : inode);
            std::string hex;
            if (auto s = r.read_string(hex, "64 lower-case hex digits"); !s)
                return s;
            identity::Bytes32 digest{};
            if (!base::decode_hex_into(hex, digest))
                return std::unexpected(r.fail("invalid value: expected 64 lower-case hex digits"));
            sha256 = digest;
            return {};
        });
    if (!read)
        return read;
    out = PrevFile{FileIdentity{static_cast<dev_t>(device), static_cast<ino_t>(inode)}, sha256};
    return {};
}

Status read_state(Reader& r, UpdateState& out) {
    return r.read_record({"struct UpdateState", kStateFields},
                         [&](std::size_t f, Reader& r) -> Status {
                             switch (f) {
                                 case 0:
                                     return read_u64(r, out.manifest_seq);
                                 case 1:
                                     return read_u64(r, out.manifest_iat);
                                 case 2:
                                     out.failed_seqs.clear();
                                     return r.read_array([&](Reader& r) -> Status {
                                         std::uint64_t v = 0;
                                         if (auto s = read_u64(r, v); !s)
                                             return s;
                                         out.failed_seqs.push_back(v);
                                         return {};
                                     });
                                 case 3:
                                     return read_phase(r, out.phase);
                                 case 4:
                                     return read_prev_file(r, out.prev_file);
                                 default: {
                                     std::uint64_t seq = 0;
                                     if (auto s = read_u64(r, seq); !s)
                                         return s;
                                     out.not_restored_seq = seq;
                                     return {};
                                 }
                             }
                         });
}

}  // namespace

std::expected<UpdateState, std::string> parse_update_state(std::string_view text) {
    Reader r(text);
    UpdateState state;
    if (auto s = read_state(r, state); !s)
        return std::unexpected(json::to_text(s.error()));
    if (auto s = r.finish(); !s)
        return std::unexpected(json::to_text(s.error()));
    return state;
}

std::string write_update_state(const UpdateState& state) {
    json::Writer w(json::Style::Indented, 256);
    w.begin_object();
    w.key("manifest_seq");
    w.u64(state.manifest_seq);
    w.key("manifest_iat");
    w.u64(state.manifest_iat);
    w.key("failed_seqs");
    w.begin_array();
    for (auto seq : state.failed_seqs)
        w.u64(seq);
    w.end_array();
    w.key("phase");
    w.begin_object();
    w.key("phase");
    w.string(kPhaseNames[state.phase.index()]);
    if (const auto* s = std::get_if<phase::Swapping>(&state.phase)) {
        w.key("seq");
        w.u64(s->seq);
        w.key("prev_seq");
        w.u64(s->prev_seq);
    } else if (const auto* p = std::get_if<phase::PendingHealth>(&state.phase)) {
        w.key("seq");
        w.u64(p->seq);
        w.key("prev_seq");
        w.u64(p->prev_seq);
        w.key("attempts");
        w.u64(p->attempts);
    }
    w.end_object();
    if (state.prev_file) {
        w.key("prev_file");
        w.begin_object();
        w.key("device");
        w.u64(static_cast<std::uint64_t>(state.prev_file->file.device));
        w.key("inode");
        w.u64(static_cast<std::uint64_t>(state.prev_file->file.inode));
        if (state.prev_file->sha256) {
            w.key("sha256");
            w.string(base::hex_text(*state.prev_file->sha256));
        }
        w.end_object();
    }
    if (state.not_restored_seq) {
        w.key("not_restored_seq");
        w.u64(*state.not_restored_seq);
    }
    w.end_object();
    return w.take();
}

std::expected<UpdateState, UpdateError> load_update_state(const std::filesystem::path& update_dir,
                                                          std::uint32_t account) {
    auto exists = check_private_dir(update_dir, account);
    if (!exists)
        return std::unexpected(exists.error());
    if (!*exists)
        return UpdateState{};
    auto bytes = read_whole_file(update_dir / kStateFileName);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory)
            return UpdateState{};
        return std::unexpected(UpdateError::io_error(bytes.error()));
    }
    auto state = parse_update_state(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!state)
        return std::unexpected(
            UpdateError::state(fmt::format("diário ilegível: {}", state.error())));
    return std::move(*state);
}

std::expected<void, UpdateError> save_update_state(const UpdateState& state,
                                                   const std::filesystem::path& update_dir,
                                                   std::uint32_t account) {
    const std::string text = write_update_state(state);
    ZEL_TRY_VOID(ensure_private_dir(update_dir, account, StaleDir::Refuse));
    auto written = write_file_synced(
        update_dir, kStateFileName,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written)
        return std::unexpected(UpdateError::io_error(written.error()));
    return {};
}

std::expected<UpdateState, UpdateError> updater_state(const Updater& updater) {
    return load_update_state(updater.update_dir(), updater.account());
}

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& dir,
                                                       std::string_view name,
                                                       std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(ec);
    if (auto replaced = base::replace_file(dir, name, bytes, 0600); !replaced)
        return std::unexpected(to_error_code(replaced.error()));
    return {};
}

}  // namespace zel::update
