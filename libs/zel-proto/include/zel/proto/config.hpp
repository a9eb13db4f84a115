#pragma once
// The configuration file, "host.json": records, defaults and the strict
// reader. Checks that need more than one member (the root key, the
// signalling URL and its audience) belong to the loader.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/proto/read_error.hpp"
#include "zel/proto/secret.hpp"
#include "zel/url/ip_address.hpp"
#include "zel/url/url.hpp"

namespace zel::proto {

struct Servers {
    url::Url agent_api;
    url::Url auth_api;
    url::Url signaling;
};

struct Trust {
    std::string authz_root_public_key;  // base64url text, tested by the loader
};

struct LocalPolicy {
    bool allow_unattended = false;
    std::uint64_t consent_timeout_secs = 60;
    std::optional<std::vector<std::string>> allowed_permissions;
    std::uint64_t max_renew_supervised_secs = 1800;
    std::uint64_t max_renew_unattended_secs = 300;
};

struct IceServerCfg {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<SecretText> credential;
};

struct Network {
    std::vector<url::IpAddress> host_ips;
    std::vector<IceServerCfg> ice_servers;
};

struct Video {
    std::uint32_t bitrate_bps = 4000000;
    float max_fps = 30.0f;
    std::uint64_t monitor = 0;  // index, primary first
};

struct Config {
    Servers servers;
    Trust trust;
    std::optional<std::string> data_dir;
    LocalPolicy policy;
    Network network;
    Video video;
};

[[nodiscard]] std::expected<Config, ReadError> parse_config(std::string_view text);

// One Video object on its own (the session helper's capture settings);
// the text is taken as bytes and must be valid UTF-8.
[[nodiscard]] std::expected<Video, ReadError> parse_video(std::string_view bytes);

// The compact JSON the helper receives with every capture start, e.g.
// {"bitrate_bps":4000000,"max_fps":30.0,"monitor":0}.
std::string write_video_settings(const Video& video);

// The helper's side: the payload's settings, or all three defaults when the
// payload cannot be read for any reason.
Video video_settings_from_json(std::string_view payload);

// Diagnostic form with the TURN credential redacted.
std::string debug_form(const IceServerCfg& server);

}  // namespace zel::proto
