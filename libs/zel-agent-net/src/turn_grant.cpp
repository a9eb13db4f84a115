#include "zel/agent_net/turn_grant.hpp"

#include <fmt/format.h>

#include "record_or_array.hpp"
#include "zel/base/debug_text.hpp"
#include "zel/base/utf8.hpp"

namespace zel::agent_net {
namespace {

constexpr json::Field kServerFields[] = {{"urls", true}, {"username"}, {"credential"}};
constexpr json::Record kServer{"struct RawServer", kServerFields};
constexpr json::Field kGrantFields[] = {{"ice_servers", true}, {"expires_at", true}};
constexpr json::Record kGrant{"struct RawGrant", kGrantFields};

constexpr std::size_t kMaxServers = 16;
constexpr std::size_t kMaxUrls = 16;
constexpr std::size_t kMaxText = 512;

// Wipes a credential text that never reached a TurnServer.
struct WipedText {
    std::optional<std::string> text;
    WipedText() = default;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    WipedText(WipedText&& o) noexcept : text(std::move(o.text)) { o.text.reset(); }
    ~WipedText() {
        if (text)
            proto::secure_clear(*text);
    }
};

struct RawServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    WipedText credential;
};

struct RawGrant {
    std::vector<RawServer> servers;
    std::string expires_at;
};

json::Status read_server(json::Reader& r, RawServer& s) {
    // Buffered first, so that an array in place of the object can be told apart.
    json::Value v;
    if (auto st = r.read(v); !st)
        return st;
    json::Reader vr = json::Reader::over(v);
    auto field = [&](std::size_t k, json::Reader& fr) -> json::Status {
        switch (k) {
            case 0:
                return fr.read(s.urls);
            case 1:
                return fr.read(s.username);
            default:
                return fr.read(s.credential.text);
        }
    };
    auto st = detail::read_record_or_array(vr, v.as_array().has_value(), kServer, field);
    // The buffered copy may hold a credential too.
    json::wipe_strings(v);
    return st;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool url_ok(std::string_view url) {
    if (url.size() < 5)
        return false;
    const bool scheme = url.starts_with("stun:") || url.starts_with("turn:") ||
                        (url.size() > 5 && url.starts_with("turns:"));
    if (!scheme || url.size() > kMaxText)
        return false;
    std::size_t i = 0;
    while (i < url.size()) {
        bool ok = true;
        const char32_t cp = base::decode_utf8(url, i, ok);
        if (!ok || is_white_space(cp))
            return false;
    }
    return true;
}

NetError refuse(std::string_view why) {
    return NetError::protocol(fmt::format("F7: {}", why));
}

}  // namespace

std::optional<std::uint64_t> parse_grant_expiry(std::string_view t) {
    if (t.size() < 20 || t.back() != 'Z' || t[4] != '-' || t[7] != '-' || t[10] != 'T' ||
        t[13] != ':' || t[16] != ':')
        return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t n) -> std::optional<std::uint32_t> {
        std::uint32_t v = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (t[i] < '0' || t[i] > '9')
                return std::nullopt;
            v = v * 10 + static_cast<std::uint32_t>(t[i] - '0');
        }
        return v;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
         minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    if (t.size() == 21)
        return std::nullopt;
    if (t.size() >= 22) {
        if (t[19] != '.')
            return std::nullopt;
        for (std::size_t i = 20; i + 1 < t.size(); ++i)
            if (t[i] < '0' || t[i] > '9')
                return std::nullopt;
    }
    const std::uint32_t y = *year, m = *month, d = *day;
    if (y < 1970 || y > 9999 || m < 1 || m > 12)
        return std::nullopt;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const std::uint32_t month_days = kDays[m - 1] + (m == 2 && leap ? 1u : 0u);
    if (d < 1 || d > month_days || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    // Days from the civil date (proleptic Gregorian), shifted so March starts the year.
    const std::uint64_t yy = m <= 2 ? y - 1 : y;
    const std::uint64_t era = yy / 400;
    const std::uint64_t yoe = yy - era * 400;
    const std::uint64_t mp = (m + 9) % 12;
    const std::uint64_t doy = (153 * mp + 2) / 5 + d - 1;
    const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::uint64_t days = era * 146097 + doe - 719468;
    return days * 86400 + std::uint64_t{*hour} * 3600 + std::uint64_t{*minute} * 60 + *second;
}

std::string debug_form(const TurnServer& s) {
    std::string urls = "[";
    for (std::size_t i = 0; i < s.urls.size(); ++i) {
        if (i)
            urls += ", ";
        urls += base::debug_quoted(s.urls[i]);
    }
    urls += "]";
    return fmt::format("TurnServer {{ urls: {}, username: {}, credential: {} }}", urls,
                       s.username ? "Some(<redacted>)" : "None",
                       s.credential ? "Some(<redacted>)" : "None");
}

std::expected<TurnGrant, NetError> validate_turn_grant(std::span<const std::uint8_t> body) {
    RawGrant raw;
    {
        const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        json::Reader r(body);
        auto field = [&](std::size_t k, json::Reader& fr) -> json::Status {
            if (k == 1)
                return fr.read(raw.expires_at);
            raw.servers.clear();
            return fr.read_array([&](json::Reader& ir) -> json::Status {
                RawServer s;
                if (auto st = read_server(ir, s); !st)
                    return st;
                raw.servers.push_back(std::move(s));
                return {};
            });
        };
        auto s = detail::read_record_or_array(r, detail::next_is_array(text), kGrant, field);
        if (s)
            s = r.finish();
        if (!s)
            return std::unexpected(refuse("JSON fora do contrato"));
    }
    if (raw.servers.empty() || raw.servers.size() > kMaxServers)
        return std::unexpected(refuse("ice_servers vazio ou grande demais"));
    TurnGrant grant;
    for (RawServer& s : raw.servers) {
        if (s.urls.empty() || s.urls.size() > kMaxUrls)
            return std::unexpected(refuse("urls vazio ou grande demais"));
        for (const std::string& u : s.urls)
            if (!url_ok(u))
                return std::unexpected(refuse("URL ICE fora do padrão"));
        if ((s.username && s.username->size() > kMaxText) ||
            (s.credential.text && s.credential.text->size() > kMaxText))
            return std::unexpected(refuse("credencial grande demais"));
        TurnServer out;
        out.urls = std::move(s.urls);
        out.username = std::move(s.username);
        if (s.credential.text)
            out.credential.emplace(*s.credential.text);
        grant.servers.push_back(std::move(out));
    }
    auto expiry = parse_grant_expiry(raw.expires_at);
    if (!expiry)
        return std::unexpected(refuse("expires_at inválido"));
    grant.expires_at = *expiry;
    return grant;
}

}  // namespace zel::agent_net
