#include "zel/proto/config.hpp"

#include <fmt/format.h>

#include "json_forms.hpp"
#include "zel/base/debug_text.hpp"
#include "zel/json/writer.hpp"
#include "zel/url/redact.hpp"

namespace zel::proto {
namespace {

constexpr json::Field kConfigFields[] = {{"servers", true}, {"trust", true}, {"data_dir"},
                                         {"policy"},        {"network"},     {"video"}};
constexpr json::Record kConfig{"struct Config", kConfigFields};

constexpr json::Field kServersFields[] = {
    {"agent_api", true}, {"auth_api", true}, {"signaling", true}};
constexpr json::Record kServers{"struct Servers", kServersFields};

constexpr json::Field kTrustFields[] = {{"authz_root_public_key", true}};
constexpr json::Record kTrust{"struct Trust", kTrustFields};

constexpr json::Field kPolicyFields[] = {{"allow_unattended"},
                                         {"consent_timeout_secs"},
                                         {"allowed_permissions"},
                                         {"max_renew_supervised_secs"},
                                         {"max_renew_unattended_secs"}};
constexpr json::Record kPolicy{"struct LocalPolicy", kPolicyFields};

constexpr json::Field kNetworkFields[] = {{"host_ips"}, {"ice_servers"}};
constexpr json::Record kNetwork{"struct Network", kNetworkFields};

constexpr json::Field kIceFields[] = {{"urls", true}, {"username"}, {"credential"}};
constexpr json::Record kIce{"struct IceServerCfg", kIceFields};

constexpr json::Field kVideoFields[] = {{"bitrate_bps"}, {"max_fps"}, {"monitor"}};
constexpr json::Record kVideo{"struct Video", kVideoFields};

json::Status read_url(json::Reader& r, url::Url& out) {
    std::string text;
    if (auto s = r.read_string(text, "a string representing an URL"); !s)
        return s;
    auto parsed = url::Url::parse(text);
    if (!parsed) {
        return std::unexpected(
            r.fail(fmt::format("{}: {}", url::to_text(parsed.error()),
                               base::debug_quoted(url::redacted_refused_url_text(text)))));
    }
    out = std::move(*parsed);
    return {};
}

json::Status read_servers(json::Reader& r, Servers& out) {
    return r.read_record(kServers, [&](std::size_t field, json::Reader& r) {
        return read_url(r, field == 0 ? out.agent_api : field == 1 ? out.auth_api : out.signaling);
    });
}

json::Status read_trust(json::Reader& r, Trust& out) {
    return r.read_record(
        kTrust, [&](std::size_t, json::Reader& r) { return r.read(out.authz_root_public_key); });
}

json::Status read_policy(json::Reader& r, LocalPolicy& out) {
    return r.read_record(kPolicy, [&](std::size_t field, json::Reader& r) -> json::Status {
        switch (field) {
            case 0:
                return r.read(out.allow_unattended);
            case 1:
                return r.read(out.consent_timeout_secs);
            case 2:
                return r.read(out.allowed_permissions);
            case 3:
                return r.read(out.max_renew_supervised_secs);
            default:
                return r.read(out.max_renew_unattended_secs);
        }
    });
}

json::Status read_ip(json::Reader& r, url::IpAddress& out) {
    std::string text;
    if (auto s = r.read_string(text, "IP address"); !s)
        return s;
    auto ip = url::parse_ip_address(text);
    if (!ip)
        return std::unexpected(r.fail(std::string(url::to_text(ip.error()))));
    out = *ip;
    return {};
}

json::Status read_credential(json::Reader& r, std::optional<SecretText>& out) {
    auto null = r.take_null();
    if (!null)
        return std::unexpected(std::move(null.error()));
    out.reset();
    if (*null)
        return {};
    std::string text;
    auto s = r.read_string(text, "a string");
    if (s)
        out.emplace(text);
    secure_clear(text);
    return s;
}

json::Status read_ice_server(json::Reader& r, IceServerCfg& out) {
    return r.read_record(kIce, [&](std::size_t field, json::Reader& r) -> json::Status {
        switch (field) {
            case 0:
                return r.read(out.urls);
            case 1:
                return r.read(out.username);
            default:
                return read_credential(r, out.credential);
        }
    });
}

json::Status read_network(json::Reader& r, Network& out) {
    return r.read_record(kNetwork, [&](std::size_t field, json::Reader& r) -> json::Status {
        if (field == 0) {
            out.host_ips.clear();
            return r.read_array([&](json::Reader& r) -> json::Status {
                url::IpAddress ip;
                if (auto s = read_ip(r, ip); !s)
                    return s;
                out.host_ips.push_back(ip);
                return {};
            });
        }
        out.ice_servers.clear();
        return r.read_array([&](json::Reader& r) -> json::Status {
            IceServerCfg server;
            if (auto s = read_ice_server(r, server); !s)
                return s;
            out.ice_servers.push_back(std::move(server));
            return {};
        });
    });
}

json::Status read_video(json::Reader& r, Video& out) {
    return r.read_record(kVideo, [&](std::size_t field, json::Reader& r) -> json::Status {
        switch (field) {
            case 0:
                return r.read(out.bitrate_bps);
            case 1:
                return r.read(out.max_fps);
            default:
                return r.read(out.monitor);
        }
    });
}

json::Status read_data_dir(json::Reader& r, std::optional<std::string>& out) {
    auto null = r.take_null();
    if (!null)
        return std::unexpected(std::move(null.error()));
    out.reset();
    if (*null)
        return {};
    std::string text;
    if (auto s = r.read_string(text, "path string"); !s)
        return s;
    // Every file call would end the path at the NUL: another folder.
    if (text.find('\0') != std::string::npos)
        return std::unexpected(r.fail(fmt::format("invalid value: string {}, expected path string without NUL",
                                                  base::debug_quoted(text))));
    out = std::move(text);
    return {};
}

}  // namespace

std::expected<Config, ReadError> parse_config(std::string_view text) {
    Config config;
    auto done = detail::read_document(text, [&](json::Reader& r) {
        return r.read_record(kConfig, [&](std::size_t field, json::Reader& r) -> json::Status {
            switch (field) {
                case 0:
                    return read_servers(r, config.servers);
                case 1:
                    return read_trust(r, config.trust);
                case 2:
                    return read_data_dir(r, config.data_dir);
                case 3:
                    return read_policy(r, config.policy);
                case 4:
                    return read_network(r, config.network);
                default:
                    return read_video(r, config.video);
            }
        });
    });
    if (!done)
        return std::unexpected(std::move(done.error()));
    return config;
}

std::expected<Video, ReadError> parse_video(std::string_view bytes) {
    Video video;
    auto done = detail::read_document(bytes, [&](json::Reader& r) { return read_video(r, video); });
    if (!done)
        return std::unexpected(std::move(done.error()));
    return video;
}

std::string write_video_settings(const Video& video) {
    // Built member by member, so the names stand in ascending byte order.
    json::Writer w(json::Style::Compact, 64);
    w.begin_object();
    w.key("bitrate_bps");
    w.u64(video.bitrate_bps);
    w.key("max_fps");
    w.f64(static_cast<double>(video.max_fps));
    w.key("monitor");
    w.u64(video.monitor);
    w.end_object();
    return w.take();
}

Video video_settings_from_json(std::string_view payload) {
    // Any fault gives all three defaults, not only the faulty member's.
    auto video = parse_video(payload);
    return video ? *video : Video{};
}

std::string debug_form(const IceServerCfg& server) {
    std::string out = "IceServerCfg { urls: [";
    for (std::size_t i = 0; i < server.urls.size(); ++i) {
        if (i)
            out += ", ";
        out += base::debug_quoted(server.urls[i]);
    }
    out += "], username: ";
    out += server.username ? "Some(" + base::debug_quoted(*server.username) + ")" : "None";
    out += ", credential: ";
    out += server.credential ? "Some(" + std::string(kRedacted) + ")" : std::string("None");
    out += " }";
    return out;
}

}  // namespace zel::proto
