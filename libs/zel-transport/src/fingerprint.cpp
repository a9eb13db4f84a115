/*
 * Extracts a SHA-256 DTLS fingerprint as raw bytes, either from the text of a remote SDP or from
 * the engine's own fingerprint structure. For an SDP, the text is walked line by line, each
 * fingerprint line is parsed from hex, and all of them must agree on one value. Both entry points
 * accept only sha-256 with a 32-byte digest, and report a refusal as an Sdp error.
 */
#include "zel/transport/fingerprint.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "zel/base/hex.hpp"

namespace zel::transport {

namespace {

constexpr std::string_view kPrefix = "a=fingerprint:";

// Compares against a fixed set of characters, so the result does not depend on the locale.
std::string_view trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Ignores case in the input only, since the name is already lower case. The size test comes first
// because std::equal reads as many characters of the name as the input has.
bool is_sha256(std::string_view algorithm) {
    constexpr std::string_view name = "sha-256";
    return algorithm.size() == name.size() &&
           std::equal(algorithm.begin(), algorithm.end(), name.begin(), [](char a, char b) {
               // The cast matters: std::tolower is undefined for negative char values.
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

TransportError refused(std::string text) { return TransportError::sdp(std::move(text)); }

TransportError bad_algorithm(std::string_view algorithm) {
    return refused(fmt::format("fingerprint DTLS com algoritmo não aceito: {}", algorithm));
}

std::expected<Fingerprint, TransportError> read_line(std::string_view rest) {
    auto space = rest.find(' ');
    if (space == std::string_view::npos)
        return std::unexpected(refused("a=fingerprint malformado"));
    auto algorithm = rest.substr(0, space);
    if (!is_sha256(algorithm))
        return std::unexpected(bad_algorithm(algorithm));
    auto value = trim(rest.substr(space + 1));
    std::vector<std::uint8_t> bytes;
    while (true) {
        auto colon = value.find(':');
        // On the last piece colon is npos, and substr then takes all that remains.
        auto piece = value.substr(0, colon);
        // A piece must be exactly two hex digits, so "A:0B" and a trailing colon are both refused.
        // For "4F", hi is 4 and lo is 15, giving 4 * 16 + 15 = 79.
        int hi = piece.size() == 2 ? base::hex_digit_value(piece[0]) : -1;
        int lo = piece.size() == 2 ? base::hex_digit_value(piece[1]) : -1;
        if (hi < 0 || lo < 0)
            return std::unexpected(refused("a=fingerprint com hex inválido"));
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        if (colon == std::string_view::npos)
            break;
        value.remove_prefix(colon + 1);
    }
    // Checked before the copy, which writes as many bytes as were parsed and has no bound of its
    // own.
    if (bytes.size() != 32)
        return std::unexpected(refused("fingerprint sha-256 com tamanho inválido"));
    Fingerprint out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace

std::expected<Fingerprint, TransportError> check_remote_fingerprints(std::string_view sdp) {
    std::optional<Fingerprint> found;
    while (!sdp.empty()) {
        auto end = sdp.find('\n');
        auto line = trim(sdp.substr(0, end));
        // A last line without a newline leaves sdp empty and ends the loop.
        sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
        if (!line.starts_with(kPrefix))
            continue;
        auto fingerprint = read_line(line.substr(kPrefix.size()));
        // One unreadable fingerprint line refuses the whole SDP, even if another line is good.
        if (!fingerprint)
            return std::unexpected(fingerprint.error());
        // The same fingerprint may appear repeatedly, at session and media level for example.
        // Bytes are compared, not text, so "ab" and "AB" agree.
        if (found && *found != *fingerprint)
            return std::unexpected(refused("SDP com fingerprints DTLS divergentes"));
        found = *fingerprint;
    }
    if (!found)
        return std::unexpected(refused("SDP remoto sem fingerprint DTLS (DTLS-SRTP obrigatório)"));
    return *found;
}

std::expected<Fingerprint, TransportError> fingerprint_sha256(const rtc::DtlsFingerprint& fingerprint) {
    if (!is_sha256(fingerprint.algorithm))
        return std::unexpected(bad_algorithm(fingerprint.algorithm));
    if (fingerprint.digest.size() != 32)
        return std::unexpected(refused("fingerprint sha-256 com tamanho inválido"));
    Fingerprint out{};
    std::copy(fingerprint.digest.begin(), fingerprint.digest.end(), out.begin());
    return out;
}

}  // namespace zel::transport
