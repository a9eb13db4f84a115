// Reading a 60 KB signalling-like message (an SDP inside a JSON string, plus
// members), a small configuration and arrays of small records, against nlohmann-json and
// Boost.JSON.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zel/json/reader.hpp"
#include "zel/json/writer.hpp"

namespace {

using namespace zel;

// Whole media sections are appended until the text reaches `target`, and the size is tested only
// before a section, so the result is never shorter than `target` and exceeds it by less than one
// section. Sections differ only in the `a=mid:` number, which `n` counts from 0. Every SDP line
// ends in CR LF, which JSON does not allow raw inside a string, so this text gives a reader one
// very long string full of escapes.
std::string make_sdp(std::size_t target) {
    std::string sdp =
        "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "a=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n";
    int n = 0;
    while (sdp.size() < target) {
        sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103\r\nc=IN IP4 0.0.0.0\r\n";
        sdp +=
            "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Zx3b\r\na=ice-pwd:q9nY1mB0kL2vT5sR8wE4hJ6g\r\n";
        sdp +=
            "a=fingerprint:sha-256 8A:1F:3C:44:9B:2E:7D:10:55:AA:C3:6F:02:9E:B1:47:"
            "DE:38:61:0C:F4:92:5B:A7:1E:83:6D:C9:20:4F:B5:E6\r\n";
        sdp += "a=setup:actpass\r\na=mid:" + std::to_string(n++) + "\r\na=sendrecv\r\n";
        sdp += "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 nack pli\r\n";
        sdp +=
            "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;"
            "profile-level-id=42e01f\r\n";
        sdp += "a=candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host generation 0\r\n";
        // The one non-ASCII character of each section, so a parser cannot treat the long string as
        // pure ASCII.
        sdp += "a=ssrc:1234567890 cname:é4Fq7zT2\r\n";
    }
    return sdp;
}

// Nearly all of the message is the single `sdp` string; the other members are a few short strings.
// The target of 60 * 1024 applies to the SDP before escaping, so the JSON text is longer than
// that: each line break grows from two raw bytes to two escape sequences.
std::string make_message() {
    json::Writer w;
    w.begin_object();
    w.key("type");
    w.string("sdp_offer");
    w.key("session_id");
    w.string("q2Xy8LmN0pQrStUvWxYz1A");
    w.key("sdp");
    w.string(make_sdp(60 * 1024));
    w.key("nonce_operator");
    w.string("Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWo");
    w.end_object();
    return w.take();
}

// Built once during static initialisation, so the cost of generating and escaping it falls outside
// the timed loops. The same holds for the record texts further down.
const std::string kMessage = make_message();

// In a raw literal the doubled backslashes of `data_dir` stay doubled, which makes them JSON
// escapes that decode to single ones. The text holds nested objects, arrays, nulls, a bool,
// integers and a float, so read_config meets each kind of member it handles.
// `max_renew_unattended_secs` is left out, so that Config member keeps its initial 300.
const std::string kConfig = R"({
  "servers": {
    "agent_api": "https://agent.kesto.example",
    "auth_api": "https://auth.kesto.example",
    "signaling": "wss://signal.kesto.example/v1/ws"
  },
  "trust": {
    "authz_root_public_key": "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"
  },
  "data_dir": "C:\\ProgramData\\KESTO\\Host",
  "policy": {
    "allow_unattended": false,
    "consent_timeout_secs": 60,
    "allowed_permissions": ["view", "mouse", "keyboard", "clipboard"],
    "max_renew_supervised_secs": 1800
  },
  "network": {
    "host_ips": ["10.0.0.5", "fe80::1"],
    "ice_servers": [
      {"urls": ["stun:stun.kesto.example:3478"], "username": null, "credential": null},
      {"urls": ["turn:turn.kesto.example:3478?transport=udp"], "username": "u", "credential": "p"}
    ]
  },
  "video": {"bitrate_bps": 4000000, "max_fps": 30.0, "monitor": 0}
})";

// An array of small records (a device list, a journal page) of about
// `target` bytes: structure-heavy, short keys and strings.
std::string make_records(std::size_t target) {
    std::string out = "[";
    // The size is tested before a record is added, so the text ends up past `target` by at most
    // one record and the closing bracket. With 1024 the loop stops after twelve records, at 1117
    // bytes.
    for (int n = 0; out.size() < target; ++n) {
        // JSON allows no trailing comma, so the separator goes before every record but the first.
        if (n > 0) {
            out += ',';
        }
        // For n = 4 this gives id 100004, name device-4, online false (4 % 3 is 1), load 4.25, two
        // tags and a null owner. Starting ids at 100000 keeps them six digits wide at these sizes,
        // and the `.25` makes every load a fraction, so number parsing is not integers alone.
        out += R"({"id":)" + std::to_string(100000 + n) + R"(,"name":"device-)" +
               std::to_string(n) + R"(","online":)" + (n % 3 == 0 ? "true" : "false") +
               R"(,"load":)" + std::to_string(n % 100) +
               R"(.25,"tags":["win","x64"],"owner":null})";
    }
    out += ']';
    return out;
}

const std::string kRecords1K = make_records(1024);
const std::string kRecords64K = make_records(64 * 1024);
const std::string kRecords1M = make_records(1024 * 1024);

// A typed message record read from the buffered object, as a signalling
// reader does.
struct SdpOffer {
    std::string session_id, sdp, nonce_operator;
};

// A field's position in this table is the index `f` that read_offer receives, so reordering the
// entries means changing the choice there too.
constexpr json::Field kOfferFields[] = {
    {"session_id", true}, {"sdp", true}, {"nonce_operator", true}};
constexpr json::Record kOffer{"struct SdpOffer", kOfferFields};

json::Status read_offer(json::Reader& r, SdpOffer& o) {
    // The index picks the destination: 0 is `session_id`, 1 is `sdp`, and whatever is left, here
    // 2, is `nonce_operator`. A fourth field added to the table would land in `nonce_operator`
    // unless this expression grows with it.
    return r.read_record(kOffer, [&](std::size_t f, json::Reader& r) {
        return r.read(f == 0 ? o.session_id : f == 1 ? o.sdp : o.nonce_operator);
    });
}

// A typed configuration, read straight from the text.
struct Config {
    std::string agent_api, auth_api, signaling, root_key;
    std::optional<std::string> data_dir;
    bool allow_unattended = false;
    std::uint64_t consent = 60, renew_supervised = 1800, renew_unattended = 300;
    std::optional<std::vector<std::string>> permissions;
    std::vector<std::string> host_ips;
    struct Ice {
        std::vector<std::string> urls;
        std::optional<std::string> username, credential;
    };
    std::vector<Ice> ice;
    std::uint32_t bitrate = 4000000;
    float fps = 30.0f;
    std::uint64_t monitor = 0;
};

// These tables follow the same rule as kOfferFields: the order of the entries is the numbering
// used by the matching switch or conditional in read_config.
constexpr json::Field kConfigFields[] = {{"servers", true}, {"trust", true}, {"data_dir"},
                                         {"policy"},        {"network"},     {"video"}};
constexpr json::Field kServersFields[] = {
    {"agent_api", true}, {"auth_api", true}, {"signaling", true}};
constexpr json::Field kTrustFields[] = {{"authz_root_public_key", true}};
constexpr json::Field kPolicyFields[] = {{"allow_unattended"},
                                         {"consent_timeout_secs"},
                                         {"allowed_permissions"},
                                         {"max_renew_supervised_secs"},
                                         {"max_renew_unattended_secs"}};
constexpr json::Field kNetworkFields[] = {{"host_ips"}, {"ice_servers"}};
constexpr json::Field kIceFields[] = {{"urls", true}, {"username"}, {"credential"}};
constexpr json::Field kVideoFields[] = {{"bitrate_bps"}, {"max_fps"}, {"monitor"}};

// One callback per nested object, each with its own table. The inner `f` and `r` shadow the outer
// ones, so an index always refers to the table of the innermost read_record call around it; index
// 1 is `trust` at the top level but `consent_timeout_secs` inside the policy.
json::Status read_config(json::Reader& r, Config& c) {
    return r.read_record(
        {"struct Config", kConfigFields}, [&](std::size_t f, json::Reader& r) -> json::Status {
            switch (f) {
                case 0:
                    return r.read_record(
                        {"struct Servers", kServersFields}, [&](std::size_t f, json::Reader& r) {
                            return r.read(f == 0 ? c.agent_api : f == 1 ? c.auth_api : c.signaling);
                        });
                case 1:
                    return r.read_record(
                        {"struct Trust", kTrustFields},
                        [&](std::size_t, json::Reader& r) { return r.read(c.root_key); });
                case 2:
                    return r.read(c.data_dir);
                case 3:
                    return r.read_record({"struct LocalPolicy", kPolicyFields},
                                         [&](std::size_t f, json::Reader& r) -> json::Status {
                                             switch (f) {
                                                 case 0:
                                                     return r.read(c.allow_unattended);
                                                 case 1:
                                                     return r.read(c.consent);
                                                 case 2:
                                                     return r.read(c.permissions);
                                                 case 3:
                                                     return r.read(c.renew_supervised);
                                                 // Index 4, `max_renew_unattended_secs`, the last
                                                 // entry of kPolicyFields.
                                                 default:
                                                     return r.read(c.renew_unattended);
                                             }
                                         });
                case 4:
                    return r.read_record({"struct Network", kNetworkFields},
                                         [&](std::size_t f, json::Reader& r) -> json::Status {
                                             if (f == 0) {
                                                 return r.read(c.host_ips);
                                             }
                                             // Index 1, `ice_servers`. The callback runs for an
                                             // element of the array and reads it as a record of
                                             // its own.
                                             return r.read_array([&](json::Reader& r) {
                                                 Config::Ice ice;
                                                 // The status is kept in `s` rather than returned at
                                                 // once, because `ice` has to be filled before it can
                                                 // be moved into the list. The move carries the
                                                 // strings over without copying them.
                                                 auto s = r.read_record(
                                                     {"struct IceServerCfg", kIceFields},
                                                     [&](std::size_t f, json::Reader& r) {
                                                         return f == 0   ? r.read(ice.urls)
                                                                : f == 1 ? r.read(ice.username)
                                                                         : r.read(ice.credential);
                                                     });
                                                 c.ice.push_back(std::move(ice));
                                                 return s;
                                             });
                                         });
                default:
                    return r.read_record({"struct Video", kVideoFields},
                                         [&](std::size_t f, json::Reader& r) {
                                             return f == 0   ? r.read(c.bitrate)
                                                    : f == 1 ? r.read(c.fps)
                                                             : r.read(c.monitor);
                                         });
            }
        });
}

// Call this after the timing loop, when iterations() holds the full count. The size is that of the
// JSON text, not of the decoded data: 1000 passes over 1117 bytes count as 1,117,000 bytes, from
// which the library derives the throughput.
void set_bytes(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The value is declared inside the loop, so its destruction is timed along with the parse. The
// other parsers are measured the same way, which keeps the figures comparable.
void BM_Message_Zel_Value(benchmark::State& state) {
    for (auto _ : state) {
        auto v = json::parse_value(kMessage);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, kMessage);
}

void BM_Message_Zel_Record(benchmark::State& state) {
    // The whole road: buffered object, then the typed record from it.
    for (auto _ : state) {
        auto v = json::parse_value(kMessage);
        // A fresh object each pass, so the strings are filled from empty and reuse no capacity
        // from the pass before.
        SdpOffer o;
        json::Reader r = json::Reader::over(*v);
        // `type` is not among kOfferFields, so it is dealt with here: its value is skipped, and
        // for other names the callback returns a default Status without reading anything. The
        // offer's own members are read by read_offer below.
        auto s = r.read_object("struct Message", [&](std::string_view name, json::Reader& r) {
            return name == "type" ? r.skip_value() : json::Status{};
        });
        auto s2 = read_offer(r, o);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(s2);
    }
    set_bytes(state, kMessage);
}

void BM_Message_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        // With default arguments this parse throws on malformed text, as does the Boost.JSON call
        // below, so no error check is needed in the loop.
        auto v = nlohmann::json::parse(kMessage);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, kMessage);
}

void BM_Message_BoostJson(benchmark::State& state) {
    for (auto _ : state) {
        // No storage argument is passed, so the value uses the library's default memory resource
        // rather than a monotonic one.
        auto v = boost::json::parse(kMessage);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, kMessage);
}

void BM_Config_Zel_Value(benchmark::State& state) {
    for (auto _ : state) {
        auto v = json::parse_value(kConfig);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, kConfig);
}

void BM_Config_Zel_Record(benchmark::State& state) {
    for (auto _ : state) {
        // No generic tree is built on this road: read_config places the members directly in a
        // Config. Compare it with BM_Config_Zel_Value to see typed reading against building a
        // tree; the nlohmann and Boost.JSON figures are for trees only.
        auto c = json::parse<Config>(kConfig, read_config);
        benchmark::DoNotOptimize(c);
    }
    set_bytes(state, kConfig);
}

void BM_Config_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(kConfig);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, kConfig);
}

void BM_Config_BoostJson(benchmark::State& state) {
    for (auto _ : state) {
        auto v = boost::json::parse(kConfig);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, kConfig);
}

// The text comes as a pointer, so registering a benchmark copies no text, not even the 1 MB one.
// The pointers stay valid because the texts are namespace-scope constants.
void BM_Records_Zel_Value(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        auto v = json::parse_value(*text);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, *text);
}

void BM_Records_Nlohmann(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(*text);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, *text);
}

void BM_Records_BoostJson(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        auto v = boost::json::parse(*text);
        benchmark::DoNotOptimize(v);
    }
    set_bytes(state, *text);
}

// The second argument is only a label in the reported name; the pointer decides which text is
// parsed, so the two must be kept in step. Registration order puts the three parsers side by side
// for each size.
BENCHMARK_CAPTURE(BM_Records_Zel_Value, 1K, &kRecords1K);
BENCHMARK_CAPTURE(BM_Records_Nlohmann, 1K, &kRecords1K);
BENCHMARK_CAPTURE(BM_Records_BoostJson, 1K, &kRecords1K);
BENCHMARK_CAPTURE(BM_Records_Zel_Value, 64K, &kRecords64K);
BENCHMARK_CAPTURE(BM_Records_Nlohmann, 64K, &kRecords64K);
BENCHMARK_CAPTURE(BM_Records_BoostJson, 64K, &kRecords64K);
BENCHMARK_CAPTURE(BM_Records_Zel_Value, 1M, &kRecords1M);
BENCHMARK_CAPTURE(BM_Records_Nlohmann, 1M, &kRecords1M);
BENCHMARK_CAPTURE(BM_Records_BoostJson, 1M, &kRecords1M);
BENCHMARK(BM_Message_Zel_Value);
BENCHMARK(BM_Message_Zel_Record);
BENCHMARK(BM_Message_Nlohmann);
BENCHMARK(BM_Message_BoostJson);
BENCHMARK(BM_Config_Zel_Value);
BENCHMARK(BM_Config_Zel_Record);
BENCHMARK(BM_Config_Nlohmann);
BENCHMARK(BM_Config_BoostJson);

}  // namespace
