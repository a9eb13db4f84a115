#include "zel/rtc/sdp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <span>

#include "zel/base/hex.hpp"

namespace zel::rtc {
namespace {

std::unexpected<SdpError> fail(std::string text) {
    return std::unexpected(SdpError{std::move(text)});
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

std::vector<std::string_view> split_spaces(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        auto start = s.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        s.remove_prefix(start);
        auto end = s.find(' ');
        out.push_back(s.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        s.remove_prefix(end);
    }
    return out;
}

bool valid_ice_chars(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    });
}

std::optional<DtlsFingerprint> parse_fingerprint(std::string_view value) {
    auto space = value.find(' ');
    if (space == std::string_view::npos || space == 0) {
        return std::nullopt;
    }
    DtlsFingerprint f;
    f.algorithm = lowered(value.substr(0, space));
    auto hex = value.substr(space + 1);
    while (!hex.empty() && hex.front() == ' ') {
        hex.remove_prefix(1);
    }
    if (hex.empty() || hex.size() > 64 * 3) {
        return std::nullopt;
    }
    std::size_t i = 0;
    while (i < hex.size()) {
        if (i + 2 > hex.size()) {
            return std::nullopt;
        }
        const int hi = base::hex_digit_value(hex[i]);
        const int lo = base::hex_digit_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        f.digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        i += 2;
        if (i < hex.size()) {
            if (hex[i] != ':' || i + 1 == hex.size()) {
                return std::nullopt;
            }
            ++i;
        }
    }
    return f;
}

std::optional<SetupRole> parse_setup(std::string_view v) {
    if (v == "actpass") {
        return SetupRole::ActPass;
    }
    if (v == "active") {
        return SetupRole::Active;
    }
    if (v == "passive") {
        return SetupRole::Passive;
    }
    return std::nullopt;
}

// Fills the derived fields of one media section from its attributes.
std::expected<void, SdpError> derive_media(MediaSection& m) {
    for (const auto& f : m.formats) {
        if (m.kind == MediaKind::Audio || m.kind == MediaKind::Video) {
            std::uint8_t pt = 0;
            if (!parse_number(f, pt) || pt > 127) {
                return fail(fmt::format("formato RTP inválido: {}", f));
            }
            Codec c;
            c.payload_type = pt;
            m.codecs.push_back(std::move(c));
        }
    }
    auto codec_for = [&](std::string_view pt_text) -> Codec* {
        std::uint8_t pt = 0;
        if (!parse_number(pt_text, pt)) {
            return nullptr;
        }
        for (auto& c : m.codecs) {
            if (c.payload_type == pt) {
                return &c;
            }
        }
        return nullptr;
    };

    for (const auto& a : m.attributes) {
        std::string_view v = a.value;
        if (a.name == "mid") {
            if (v.empty() || v.size() > 32) {
                return fail("a=mid inválido");
            }
            m.mid = a.value;
        } else if (a.name == "sendrecv") {
            m.direction = Direction::SendRecv;
        } else if (a.name == "sendonly") {
            m.direction = Direction::SendOnly;
        } else if (a.name == "recvonly") {
            m.direction = Direction::RecvOnly;
        } else if (a.name == "inactive") {
            m.direction = Direction::Inactive;
        } else if (a.name == "ice-ufrag") {
            m.ice_ufrag = a.value;
        } else if (a.name == "ice-pwd") {
            m.ice_pwd = a.value;
        } else if (a.name == "fingerprint") {
            auto f = parse_fingerprint(v);
            if (!f) {
                return fail("a=fingerprint malformado");
            }
            m.fingerprints.push_back(std::move(*f));
        } else if (a.name == "setup") {
            m.setup = parse_setup(v);
            if (!m.setup) {
                return fail(fmt::format("a=setup desconhecido: {}", v));
            }
        } else if (a.name == "rtcp-mux") {
            m.rtcp_mux = true;
        } else if (a.name == "rtcp-rsize") {
            m.rtcp_rsize = true;
        } else if (a.name == "bundle-only") {
            m.bundle_only = true;
        } else if (a.name == "rtpmap") {
            auto parts = split_spaces(v);
            if (parts.size() != 2) {
                return fail("a=rtpmap malformado");
            }
            Codec* c = codec_for(parts[0]);
            if (c == nullptr) {
                continue;  // a map for a format not on the m= line
            }
            auto encoding = parts[1];
            auto slash = encoding.find('/');
            if (slash == std::string_view::npos || slash == 0) {
                return fail("a=rtpmap malformado");
            }
            c->name = encoding.substr(0, slash);
            auto rest = encoding.substr(slash + 1);
            auto slash2 = rest.find('/');
            if (!parse_number(rest.substr(0, slash2), c->clock_rate)) {
                return fail("a=rtpmap com relógio inválido");
            }
            if (slash2 != std::string_view::npos) {
                std::uint32_t ch = 0;
                if (!parse_number(rest.substr(slash2 + 1), ch)) {
                    return fail("a=rtpmap com canais inválidos");
                }
                c->channels = ch;
            }
        } else if (a.name == "fmtp") {
            auto space = v.find(' ');
            if (space == std::string_view::npos) {
                return fail("a=fmtp malformado");
            }
            if (Codec* c = codec_for(v.substr(0, space))) {
                c->fmtp = v.substr(space + 1);
            }
        } else if (a.name == "rtcp-fb") {
            auto space = v.find(' ');
            if (space == std::string_view::npos) {
                return fail("a=rtcp-fb malformado");
            }
            auto pt = v.substr(0, space);
            auto value = std::string(v.substr(space + 1));
            if (pt == "*") {
                for (auto& c : m.codecs) {
                    if (c.feedback.size() < 16) {
                        c.feedback.push_back(value);
                    }
                }
            } else if (Codec* c = codec_for(pt)) {
                if (c->feedback.size() < 16) {
                    c->feedback.push_back(std::move(value));
                }
            }
        } else if (a.name == "extmap") {
            auto parts = split_spaces(v);
            if (parts.size() < 2) {
                return fail("a=extmap malformado");
            }
            auto id_text = parts[0].substr(0, parts[0].find('/'));
            HeaderExtension e;
            if (!parse_number(id_text, e.id) || e.id < 1 || e.id > 255) {
                return fail("a=extmap com id inválido");
            }
            e.uri = parts[1];
            m.extensions.push_back(std::move(e));
        } else if (a.name == "sctp-port") {
            std::uint16_t port = 0;
            if (!parse_number(v, port)) {
                return fail("a=sctp-port inválido");
            }
            m.sctp_port = port;
        } else if (a.name == "max-message-size") {
            std::uint64_t size = 0;
            if (!parse_number(v, size)) {
                return fail("a=max-message-size inválido");
            }
            m.max_message_size = size;
        } else if (a.name == "candidate") {
            // A candidate we cannot read is skipped; the others still count.
            if (m.candidates.size() < 64) {
                if (auto c = parse_candidate("candidate:" + a.value)) {
                    m.candidates.push_back(std::move(*c));
                }
            }
        } else if (a.name == "end-of-candidates") {
            m.end_of_candidates = true;
        }
    }
    return {};
}

}  // namespace

std::string_view to_sdp(Direction d) {
    switch (d) {
        case Direction::SendRecv:
            return "sendrecv";
        case Direction::SendOnly:
            return "sendonly";
        case Direction::RecvOnly:
            return "recvonly";
        case Direction::Inactive:
            return "inactive";
    }
    return "inactive";
}

Direction reverse(Direction d) {
    switch (d) {
        case Direction::SendRecv:
        case Direction::RecvOnly:
            return Direction::SendOnly;
        case Direction::SendOnly:
            return Direction::RecvOnly;
        case Direction::Inactive:
            return Direction::Inactive;
    }
    return Direction::Inactive;
}

std::string DtlsFingerprint::to_sdp() const {
    std::string out = algorithm + " ";
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i > 0) {
            out += ':';
        }
        base::append_hex(out, std::span(digest).subspan(i, 1), base::HexCase::Upper);
    }
    return out;
}

bool Codec::is_h264() const {
    return equal_nocase(name, "H264") && clock_rate == 90000;
}

std::optional<std::string_view> Codec::parameter(std::string_view wanted) const {
    std::string_view rest = fmtp;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        auto item = rest.substr(0, semi);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        auto eq = item.find('=');
        if (eq != std::string_view::npos && equal_nocase(item.substr(0, eq), wanted)) {
            return item.substr(eq + 1);
        }
        if (semi == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

bool Codec::is_h264_mode1() const {
    return is_h264() && parameter("packetization-mode") == std::string_view("1");
}

bool Codec::is_h264_constrained_baseline() const {
    if (!is_h264()) {
        return false;
    }
    auto id = parameter("profile-level-id");
    if (!id || id->size() != 6) {
        return false;
    }
    unsigned profile = 0;
    unsigned iop = 0;
    auto r1 = std::from_chars(id->data(), id->data() + 2, profile, 16);
    auto r2 = std::from_chars(id->data() + 2, id->data() + 4, iop, 16);
    if (r1.ec != std::errc{} || r2.ec != std::errc{} || r1.ptr != id->data() + 2 ||
        r2.ptr != id->data() + 4) {
        return false;
    }
    // Baseline with constraint_set1, or Main with constraint_set1 (same tools).
    return (profile == 0x42 && (iop & 0x40) != 0) || (profile == 0x4D && (iop & 0x80) != 0);
}

const SdpAttribute* MediaSection::attribute(std::string_view name) const {
    for (const auto& a : attributes) {
        if (a.name == name) {
            return &a;
        }
    }
    return nullptr;
}

std::optional<std::string> SessionDescription::ufrag_for(const MediaSection& m) const {
    return m.ice_ufrag ? m.ice_ufrag : ice_ufrag;
}

std::optional<std::string> SessionDescription::pwd_for(const MediaSection& m) const {
    return m.ice_pwd ? m.ice_pwd : ice_pwd;
}

std::vector<DtlsFingerprint> SessionDescription::fingerprints_for(const MediaSection& m) const {
    return m.fingerprints.empty() ? fingerprints : m.fingerprints;
}

std::optional<SetupRole> SessionDescription::setup_for(const MediaSection& m) const {
    return m.setup ? m.setup : setup;
}

std::expected<SessionDescription, SdpError> parse_sdp(std::string_view text) {
    if (text.size() > kMaxSdpText) {
        return fail(fmt::format("SDP com {} bytes acima do limite", text.size()));
    }
    SessionDescription sd;
    std::size_t line_no = 0;
    bool seen_version = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        ++line_no;
        if (line_no > kMaxSdpLines) {
            return fail("SDP com linhas demais");
        }
        if (line.empty()) {
            continue;  // tolerated, as a trailing blank line often is
        }
        if (line.size() > kMaxSdpLine) {
            return fail(fmt::format("linha {} do SDP longa demais", line_no));
        }
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
            return fail(fmt::format("linha {} do SDP malformada", line_no));
        }
        for (char c : line) {
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
                return fail(fmt::format("linha {} do SDP com caractere de controle", line_no));
            }
        }
        char type = line[0];
        std::string_view value = line.substr(2);
        if (!seen_version) {
            if (type != 'v' || value != "0") {
                return fail("SDP não começa com v=0");
            }
            seen_version = true;
            continue;
        }
        if (type == 'm') {
            if (sd.media.size() >= kMaxSdpMedia) {
                return fail("SDP com seções de mídia demais");
            }
            auto parts = split_spaces(value);
            if (parts.size() < 3) {
                return fail(fmt::format("linha {} do SDP: m= malformado", line_no));
            }
            MediaSection m;
            m.kind_text = parts[0];
            m.kind = parts[0] == "audio"         ? MediaKind::Audio
                     : parts[0] == "video"       ? MediaKind::Video
                     : parts[0] == "application" ? MediaKind::Application
                                                 : MediaKind::Other;
            auto port_text = parts[1].substr(0, parts[1].find('/'));
            if (!parse_number(port_text, m.port)) {
                return fail(fmt::format("linha {} do SDP: porta inválida", line_no));
            }
            m.proto = parts[2];
            if (parts.size() - 3 > kMaxSdpFormats) {
                return fail(fmt::format("linha {} do SDP: formatos demais", line_no));
            }
            for (std::size_t i = 3; i < parts.size(); ++i) {
                m.formats.emplace_back(parts[i]);
            }
            sd.media.push_back(std::move(m));
            continue;
        }
        if (type != 'a') {
            continue;  // o=, s=, t=, c=, b= and the rest carry nothing we use
        }
        auto colon = value.find(':');
        SdpAttribute a;
        a.name = value.substr(0, colon);
        if (colon != std::string_view::npos) {
            a.value = value.substr(colon + 1);
        }
        if (a.name.empty()) {
            return fail(fmt::format("linha {} do SDP: atributo sem nome", line_no));
        }
        if (sd.media.empty()) {
            sd.attributes.push_back(std::move(a));
        } else {
            sd.media.back().attributes.push_back(std::move(a));
        }
    }
    if (!seen_version) {
        return fail("SDP vazio");
    }

    for (const auto& a : sd.attributes) {
        if (a.name == "ice-ufrag") {
            sd.ice_ufrag = a.value;
        } else if (a.name == "ice-pwd") {
            sd.ice_pwd = a.value;
        } else if (a.name == "ice-lite") {
            sd.ice_lite = true;
        } else if (a.name == "fingerprint") {
            auto f = parse_fingerprint(a.value);
            if (!f) {
                return fail("a=fingerprint malformado");
            }
            sd.fingerprints.push_back(std::move(*f));
        } else if (a.name == "setup") {
            sd.setup = parse_setup(a.value);
            if (!sd.setup) {
                return fail(fmt::format("a=setup desconhecido: {}", a.value));
            }
        } else if (a.name == "group") {
            auto parts = split_spaces(a.value);
            if (!parts.empty() && parts[0] == "BUNDLE" && sd.bundle_groups.size() < 8) {
                std::vector<std::string> mids(parts.begin() + 1, parts.end());
                sd.bundle_groups.push_back(std::move(mids));
            }
        }
    }
    for (auto& m : sd.media) {
        if (auto r = derive_media(m); !r) {
            return std::unexpected(r.error());
        }
    }
    auto check_creds = [](const std::optional<std::string>& ufrag,
                          const std::optional<std::string>& pwd) -> std::expected<void, SdpError> {
        if (ufrag && (ufrag->size() < 4 || ufrag->size() > 256 || !valid_ice_chars(*ufrag))) {
            return fail("a=ice-ufrag inválido");
        }
        if (pwd && (pwd->size() < 22 || pwd->size() > 256 || !valid_ice_chars(*pwd))) {
            return fail("a=ice-pwd inválido");
        }
        return {};
    };
    if (auto r = check_creds(sd.ice_ufrag, sd.ice_pwd); !r) {
        return std::unexpected(r.error());
    }
    for (const auto& m : sd.media) {
        if (auto r = check_creds(m.ice_ufrag, m.ice_pwd); !r) {
            return std::unexpected(r.error());
        }
    }
    return sd;
}

}  // namespace zel::rtc
