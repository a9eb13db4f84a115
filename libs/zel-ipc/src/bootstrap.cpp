/*
 * Turns the launch record into JSON text and back, plus a log form that hides the secret. Reading
 * runs in two stages: the JSON reader fills a temporary record of plain strings and numbers, then
 * the version, the pipe name and the hexadecimal secret are checked before a Bootstrap is built.
 * The hexadecimal text made or parsed along the way is overwritten before its memory is released.
 */
#include "zel/ipc/bootstrap.hpp"

#include <fmt/format.h>

#include "zel/base/debug_text.hpp"
#include "zel/json/reader.hpp"
#include "zel/json/writer.hpp"
#include "zel/platform/named_pipe.hpp"

namespace zel::ipc {

namespace {

constexpr json::Field kFields[] = {
    {"v", true}, {"pipe", true}, {"secret", true}, {"session", true}};
constexpr json::Record kRecord{"struct Bootstrap", kFields};

struct Raw {
    std::uint64_t v = 0;
    std::string pipe;
    std::string secret;
    std::uint32_t session = 0;
    Raw() = default;
    // Not copyable, so no second copy of the digits is made from this record; the destructor wipes
    // the one there is, on refused input as well as on success.
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    ~Raw() {
        // The secret's text is as secret as its bytes.
        crypto::secure_zero({reinterpret_cast<std::uint8_t*>(secret.data()), secret.capacity()});
    }
};

}  // namespace

// The returned text carries the secret's digits in clear, so the caller must treat it like the
// secret itself; only the local hex string is wiped here.
std::string bootstrap_json(const Bootstrap& bootstrap) {
    json::Writer w(json::Style::Compact, 128);
    w.begin_object();
    w.key("v");
    w.u64(bootstrap.v);
    w.key("pipe");
    w.string(bootstrap.pipe);
    w.key("secret");
    auto hex = secret_to_hex(bootstrap.secret);
    w.string(hex);
    crypto::secure_zero({reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()});
    w.key("session");
    w.u64(bootstrap.session);
    w.end_object();
    return w.take();
}

std::expected<Bootstrap, IpcError> bootstrap_deserialize(std::span<const std::uint8_t> bytes) {
    // Broken JSON, another version, a bad pipe name and a bad secret share this one error, so a
    // caller cannot tell them apart.
    const auto refused = std::unexpected(IpcError::bad_frame(ipc_text::kBadBootstrap));
    Raw raw;
    json::Reader r(bytes);
    // The field number is the position in kFields, so the order there and the cases here must
    // change together.
    auto read = r.read_record(kRecord, [&](std::size_t field, json::Reader& r) -> json::Status {
        switch (field) {
            case 0:
                return r.read_u64(raw.v, "u8", 255);
            case 1:
                return r.read(raw.pipe);
            case 2:
                return r.read(raw.secret);
            default:
                return r.read(raw.session);
        }
    });
    if (!read || !r.finish())
        return refused;
    if (raw.v != kBootstrapVersion || !platform::pipe_name_is_valid(raw.pipe))
        return refused;
    auto secret = secret_from_hex(raw.secret);
    if (!secret)
        return refused;
    return Bootstrap{kBootstrapVersion, std::move(raw.pipe), *secret, raw.session};
}

std::string debug_form(const Bootstrap& bootstrap) {
    return fmt::format("Bootstrap {{ v: {}, pipe: {}, secret: {}, session: {} }}", bootstrap.v,
                       base::debug_quoted(bootstrap.pipe), kSecretDebug, bootstrap.session);
}

}  // namespace zel::ipc
