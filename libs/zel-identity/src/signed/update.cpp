#include "zel/identity/update.hpp"

#include <algorithm>

#include "payload_codec.hpp"
#include "zel/base/debug_text.hpp"

namespace zel::identity {

namespace {

constexpr std::string_view kDomain = "kesto/update-manifest/v1";
constexpr std::string_view kRole = "release";

using detail::Map;
using detail::Value;

std::unexpected<ManifestError> invalid(std::string_view text) {
    return std::unexpected(ManifestError::invalid(text));
}
std::unexpected<ManifestError> fail(ManifestErrorKind kind) {
    return std::unexpected(ManifestError::of(kind));
}

bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::expected<ManifestArtifact, ManifestError> decode_artifact(Value& item) {
    auto* m = detail::as_map(item);
    if (m == nullptr) {
        return fail(ManifestErrorKind::Malformed);
    }
    ZEL_TRY_AS(target, detail::take_text(*m, 1), manifest_error_from);
    ZEL_TRY_AS(url, detail::take_text(*m, 2), manifest_error_from);
    ZEL_TRY_AS(sha256, detail::take_bytes32(*m, 3), manifest_error_from);
    ZEL_TRY_AS(size, detail::take_uint(*m, 4), manifest_error_from);
    if (!m->empty()) {
        return invalid("campos desconhecidos no artefato");
    }
    return ManifestArtifact{std::move(target), std::move(url), sha256, size};
}

std::expected<UpdateManifest, ManifestError> decode_payload(Map& m) {
    UpdateManifest out;
    ZEL_TRY_AS(fmt, detail::take_field(m, 1), manifest_error_from);
    const auto* fmt_ver = detail::as_uint(fmt);
    if (fmt_ver == nullptr) {
        return fail(ManifestErrorKind::Malformed);
    }
    if (*fmt_ver != 1) {
        return fail(ManifestErrorKind::FormatVersion);
    }
    ZEL_TRY_AS(product, detail::take_text(m, 2), manifest_error_from);
    ZEL_TRY_AS(channel_text, detail::take_text(m, 3), manifest_error_from);
    const auto channel = parse_release_channel(channel_text);
    if (!channel) {
        return invalid("canal desconhecido");
    }
    ZEL_TRY_AS(seq, detail::take_uint(m, 4), manifest_error_from);
    ZEL_TRY_AS(version, detail::take_text(m, 5), manifest_error_from);
    ZEL_TRY_AS(iat, detail::take_uint(m, 6), manifest_error_from);
    ZEL_TRY_AS(exp, detail::take_uint(m, 7), manifest_error_from);
    ZEL_TRY_AS(min_seq, detail::take_uint(m, 8), manifest_error_from);
    ZEL_TRY_AS(revoked_value, detail::take_field(m, 9), manifest_error_from);
    auto* revoked = detail::as_array(revoked_value);
    if (revoked == nullptr) {
        return fail(ManifestErrorKind::Malformed);
    }
    // Bounded ahead of time: the count rule itself belongs to validation.
    out.revoked.reserve(std::min(revoked->size(), kMaxRevokedSeqs + 1));
    for (const auto& item : *revoked) {
        const auto* n = detail::as_uint(item);
        if (n == nullptr) {
            return fail(ManifestErrorKind::Malformed);
        }
        out.revoked.push_back(*n);
    }
    ZEL_TRY_AS(rollout, detail::take_uint(m, 10), manifest_error_from);
    if (rollout > 255) {
        return invalid("rollout acima de 100");
    }
    ZEL_TRY_AS(artifacts_value, detail::take_field(m, 11), manifest_error_from);
    auto* artifacts = detail::as_array(artifacts_value);
    if (artifacts == nullptr) {
        return fail(ManifestErrorKind::Malformed);
    }
    if (!m.empty()) {
        return invalid("campos desconhecidos no manifesto");
    }
    out.artifacts.reserve(std::min(artifacts->size(), kMaxManifestArtifacts));
    for (auto& item : *artifacts) {
        ZEL_TRY_AS(artifact, decode_artifact(item), ManifestError);
        out.artifacts.push_back(std::move(artifact));
    }
    out.product = std::move(product);
    out.channel = *channel;
    out.seq = seq;
    out.version = std::move(version);
    out.iat = iat;
    out.exp = exp;
    out.min_seq = min_seq;
    out.rollout = static_cast<std::uint8_t>(rollout);
    return out;
}

}  // namespace

std::string_view to_text(ReleaseChannel channel) {
    return channel == ReleaseChannel::Stable ? "stable" : "beta";
}

std::optional<ReleaseChannel> parse_release_channel(std::string_view text) {
    if (text == "stable") {
        return ReleaseChannel::Stable;
    }
    if (text == "beta") {
        return ReleaseChannel::Beta;
    }
    return std::nullopt;
}

std::string to_text(const ManifestError& error) {
    switch (error.kind) {
        case ManifestErrorKind::Malformed:
            return "CBOR/COSE malformado";
        case ManifestErrorKind::NotCanonical:
            return "CBOR não determinístico";
        case ManifestErrorKind::Invalid:
            return "manifesto inválido: " + error.text;
        case ManifestErrorKind::BadSignature:
            return "assinatura inválida";
        case ManifestErrorKind::UnknownKey:
            return "chave de release desconhecida (kid fora do conjunto fixado)";
        case ManifestErrorKind::OutOfWindow:
            return "manifesto vencido ou fora da janela";
        case ManifestErrorKind::FormatVersion:
            return "versão de formato fora do intervalo aceito";
    }
    return {};
}

std::string debug_text(const ManifestError& error) {
    switch (error.kind) {
        case ManifestErrorKind::Malformed:
            return "Malformed";
        case ManifestErrorKind::NotCanonical:
            return "NotCanonical";
        case ManifestErrorKind::Invalid:
            return "Invalid(" + base::debug_quoted(error.text) + ")";
        case ManifestErrorKind::BadSignature:
            return "BadSignature";
        case ManifestErrorKind::UnknownKey:
            return "UnknownKey";
        case ManifestErrorKind::OutOfWindow:
            return "OutOfWindow";
        case ManifestErrorKind::FormatVersion:
            return "FormatVersion";
    }
    return {};
}

ManifestError manifest_error_from(const ContextError& error) {
    switch (detail::kind_of(error)) {
        case ContextErrorKind::Malformed:
            return ManifestError::of(ManifestErrorKind::Malformed);
        case ContextErrorKind::NotDeterministic:
            return ManifestError::of(ManifestErrorKind::NotCanonical);
        case ContextErrorKind::Invalid:
            return ManifestError::invalid(detail::carried_text(error));
        case ContextErrorKind::BadSignature:
        case ContextErrorKind::KeyMismatch:
            return ManifestError::of(ManifestErrorKind::BadSignature);
        case ContextErrorKind::VersionOutOfRange:
            return ManifestError::of(ManifestErrorKind::FormatVersion);
        default:
            return ManifestError::invalid("manifesto inválido");
    }
}

bool is_valid_product(std::string_view text) {
    if (text.empty() || text.size() > 32 || !is_lower(text[0])) {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

bool is_valid_version(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_lower(c) || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' || c == '-' ||
               c == '.';
    });
}

bool is_valid_target(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_lower(c) || is_digit(c) || c == '_' || c == '-'; });
}

bool is_valid_artifact_url(std::string_view text) {
    if (text.size() < 9 || text.size() > 2048 || !text.starts_with("https://")) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x21 && b <= 0x7E;
    });
}

std::expected<void, ManifestError> validate_update_manifest(const UpdateManifest& m) {
    if (!is_valid_product(m.product)) {
        return invalid("product inválido");
    }
    if (!is_valid_version(m.version)) {
        return invalid("version inválida");
    }
    if (m.seq < 1) {
        return invalid("seq tem de ser ≥ 1");
    }
    if (m.min_seq > m.seq) {
        return invalid("min_seq acima de seq");
    }
    bool revoked_ok = m.revoked.size() <= kMaxRevokedSeqs;
    for (std::size_t i = 0; revoked_ok && i < m.revoked.size(); ++i) {
        revoked_ok = m.revoked[i] != m.seq && (i == 0 || m.revoked[i - 1] < m.revoked[i]);
    }
    if (!revoked_ok) {
        return invalid("revoked fora de ordem, repetido ou com o próprio seq");
    }
    if (m.rollout > 100) {
        return invalid("rollout acima de 100");
    }
    if (!(m.iat < m.exp) || m.exp - m.iat > kMaxManifestSpanSecs) {
        return invalid("validade do manifesto fora do limite");
    }
    if (m.artifacts.empty() || m.artifacts.size() > kMaxManifestArtifacts) {
        return invalid("quantidade de artefatos fora do limite");
    }
    for (std::size_t i = 0; i < m.artifacts.size(); ++i) {
        const auto& a = m.artifacts[i];
        if (!is_valid_target(a.target) || !is_valid_artifact_url(a.url)) {
            return invalid("artefato com target ou url inválidos");
        }
        if (a.size < 1 || a.size > kMaxArtifactSize) {
            return invalid("tamanho de artefato fora do limite");
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (m.artifacts[j].target == a.target) {
                return invalid("target repetido");
            }
        }
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, ManifestError> sign_update_manifest(
    const UpdateManifest& m, const SigningKey& release_key) {
    ZEL_CHECK_AS(validate_update_manifest(m), ManifestError);
    using detail::bytes_value;
    using detail::text_value;
    using detail::uint_value;
    detail::Array artifacts;
    artifacts.reserve(m.artifacts.size());
    for (const auto& a : m.artifacts) {
        artifacts.push_back(detail::map_value({{uint_value(1), text_value(a.target)},
                                               {uint_value(2), text_value(a.url)},
                                               {uint_value(3), bytes_value(a.sha256)},
                                               {uint_value(4), uint_value(a.size)}}));
    }
    auto payload = detail::encode(detail::map_value({
        {uint_value(1), uint_value(1)},
        {uint_value(2), text_value(m.product)},
        {uint_value(3), text_value(to_text(m.channel))},
        {uint_value(4), uint_value(m.seq)},
        {uint_value(5), text_value(m.version)},
        {uint_value(6), uint_value(m.iat)},
        {uint_value(7), uint_value(m.exp)},
        {uint_value(8), uint_value(m.min_seq)},
        {uint_value(9), detail::uint_list_value(m.revoked)},
        {uint_value(10), uint_value(m.rollout)},
        {uint_value(11), detail::array_value(std::move(artifacts))},
    }));
    const auto aad = detail::external_aad(kDomain, kRole);
    return detail::write_envelope(detail::sign_envelope(std::move(payload), aad, release_key));
}

std::expected<UpdateManifest, ManifestError> verify_update_manifest(
    std::span<const std::uint8_t> bytes, std::span<const VerifyingKey> release_keys,
    std::uint64_t now) {
    ZEL_TRY_AS(cose, detail::parse_envelope(bytes), manifest_error_from);
    const Bytes32 kid = detail::envelope_kid(cose);
    const VerifyingKey* key = nullptr;
    for (const auto& candidate : release_keys) {
        if (detail::equal_ct(detail::kid_of(detail::public_key_of(candidate)), kid)) {
            key = &candidate;
            break;
        }
    }
    if (key == nullptr) {
        return fail(ManifestErrorKind::UnknownKey);
    }
    ZEL_CHECK_AS(detail::verify_envelope(cose, detail::external_aad(kDomain, kRole), *key),
                 manifest_error_from);
    ZEL_TRY_AS(payload, detail::decode(cose.payload), manifest_error_from);
    auto* m = detail::as_map(payload);
    if (m == nullptr) {
        return fail(ManifestErrorKind::Malformed);
    }
    ZEL_TRY_AS(manifest, decode_payload(*m), ManifestError);
    ZEL_CHECK_AS(validate_update_manifest(manifest), ManifestError);
    if (manifest.iat > detail::saturating_add(now, kManifestIssueSkewSecs) ||
        !(now < manifest.exp)) {
        return fail(ManifestErrorKind::OutOfWindow);
    }
    return manifest;
}

bool is_seq_revoked(const UpdateManifest& manifest, std::uint64_t seq) {
    return seq < manifest.min_seq ||
           std::binary_search(manifest.revoked.begin(), manifest.revoked.end(), seq);
}

const ManifestArtifact* find_artifact(const UpdateManifest& manifest, std::string_view target) {
    for (const auto& a : manifest.artifacts) {
        if (a.target == target) {
            return &a;
        }
    }
    return nullptr;
}

}  // namespace zel::identity
