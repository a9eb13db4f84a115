// Typed records read through read_record, shaped like the configuration and
// the stored records that are built on it.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "zel/json/reader.hpp"

namespace zel::json {
namespace {

struct Video {
    std::uint32_t bitrate_bps = 4000000;
    float max_fps = 30.0f;
    std::uint64_t monitor = 0;
};

struct Server {
    std::vector<std::string> urls;
    std::optional<std::string> username;
};

struct Settings {
    std::string name;
    std::optional<std::string> data_dir;
    Video video;
    std::vector<Server> servers;
    std::string code;
};

constexpr Field kVideoFields[] = {{"bitrate_bps"}, {"max_fps"}, {"monitor"}};
constexpr Record kVideo{"struct Video", kVideoFields};
constexpr Field kServerFields[] = {{"urls", true}, {"username"}};
constexpr Record kServer{"struct Server", kServerFields};
constexpr Field kSettingsFields[] = {
    {"name", true}, {"data_dir"}, {"video"}, {"servers"}, {"code"}};
constexpr Record kSettings{"struct Settings", kSettingsFields};

Status read_video(Reader& r, Video& v) {
    return r.read_record(kVideo, [&](std::size_t field, Reader& r) -> Status {
        switch (field) {
            case 0:
                return r.read(v.bitrate_bps);
            case 1:
                return r.read(v.max_fps);
            default:
                return r.read(v.monitor);
        }
    });
}

Status read_settings(Reader& r, Settings& s) {
    return r.read_record(kSettings, [&](std::size_t field, Reader& r) -> Status {
        switch (field) {
            case 0:
                return r.read(s.name);
            case 1: {
                auto null = r.take_null();
                if (!null) {
                    return std::unexpected(null.error());
                }
                if (*null) {
                    s.data_dir.reset();
                    return {};
                }
                s.data_dir.emplace();
                return r.read_string(*s.data_dir, "path string");
            }
            case 2:
                return read_video(r, s.video);
            case 3:
                return r.read_array([&](Reader& r) -> Status {
                    Server srv;
                    auto st = r.read_record(kServer, [&](std::size_t f, Reader& r) -> Status {
                        return f == 0 ? r.read(srv.urls) : r.read(srv.username);
                    });
                    if (st) {
                        s.servers.push_back(std::move(srv));
                    }
                    return st;
                });
            default: {
                // A text type with a rule of its own, refused where it was read.
                if (auto st = r.read(s.code); !st) {
                    return st;
                }
                if (s.code.empty() || s.code.find(' ') != std::string::npos) {
                    return std::unexpected(r.fail("ErrorCode fora do formato do contrato"));
                }
                return {};
            }
        }
    });
}

Result<Settings> parse_settings(std::string_view text) {
    return parse<Settings>(text, read_settings);
}

std::string outcome(std::string_view text) {
    auto s = parse_settings(text);
    return s ? "ok" : to_text(s.error());
}

TEST(Record, FaultsCarryTheirTextsAndPositions) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"{}", "missing field `name` at line 1 column 2"},
        {"{\n}", "missing field `name` at line 2 column 1"},
        {R"({"Name":"a"})",
         "unknown field `Name`, expected one of `name`, `data_dir`, `video`, `servers`, `code` "
         "at line 1 column 7"},
        // Refused at its name: the value, however broken, is never looked at.
        {R"({"x"  : [[[ )",
         "unknown field `x`, expected one of `name`, `data_dir`, `video`, `servers`, `code` at "
         "line 1 column 6"},
        {R"({"x"})",
         "unknown field `x`, expected one of `name`, `data_dir`, `video`, `servers`, `code` at "
         "line 1 column 5"},
        {R"({"name":"a","video":{"fps":1}})",
         "unknown field `fps`, expected one of `bitrate_bps`, `max_fps`, `monitor` at line 1 "
         "column 26"},
        {R"({"name":"a","servers":[{"urls":[],"user":1}]})",
         "unknown field `user`, expected `urls` or `username` at line 1 column 40"},
        {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","name" :[[[ )", "duplicate field `name` at line 1 column 19"},
        {R"({"name":"a","data_dir":null,"data_dir":null})",
         "duplicate field `data_dir` at line 1 column 38"},
        {R"({"name":"a","video":{},"video":{}})", "duplicate field `video` at line 1 column 30"},
        {R"({"name":"a","servers":[{"username":"u"}]})",
         "missing field `urls` at line 1 column 39"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":"a","data_dir":5})",
         "invalid type: integer `5`, expected path string at line 1 column 24"},
        {R"({"name":"a","video":null})",
         "invalid type: null, expected struct Video at line 1 column 24"},
        {R"({"name":"a","video":[1]})",
         "invalid type: sequence, expected struct Video at line 1 column 20"},
        {R"({"name":"a","video":{"bitrate_bps":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
        {R"({"name":"a","video":{"bitrate_bps":4000000.0}})",
         "invalid type: floating point `4000000.0`, expected u32 at line 1 column 44"},
        {R"({"name":"a","video":{"monitor":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 33"},
        {R"({"name":"a","video":{"monitor":6e1}})",
         "invalid type: floating point `60.0`, expected u64 at line 1 column 34"},
        {R"({"name":"a","video":{"monitor":null}})",
         "invalid type: null, expected u64 at line 1 column 35"},
        {R"({"name":"a","video":{"max_fps":true}})",
         "invalid type: boolean `true`, expected f32 at line 1 column 35"},
        {R"({"name":"a","servers":[{"urls":"stun:host"}]})",
         "invalid type: string \"stun:host\", expected a sequence at line 1 column 42"},
        {R"({"name":"a","code":"two words"})",
         "ErrorCode fora do formato do contrato at line 1 column 30"},
        {R"({"name":"a","video":{"monitor":1},})", "trailing comma at line 1 column 35"},
        {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
        {R"({"name":"a","data_dir":null,"servers":[],"video":{}})", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.text), c.expected) << c.text;
    }
}

TEST(Record, ValuesAndDefaults) {
    auto s = parse_settings(
        R"({"video":{"max_fps":1e39,"monitor":18446744073709551615},"name":"n",)"
        R"("servers":[{"urls":["a","b"],"username":null},{"urls":[],"username":"u"}]})");
    ASSERT_TRUE(s) << to_text(s.error());
    EXPECT_EQ(s->video.bitrate_bps, 4000000u);
    EXPECT_TRUE(std::isinf(s->video.max_fps) && s->video.max_fps > 0);
    EXPECT_EQ(s->video.monitor, 18446744073709551615ULL);
    ASSERT_EQ(s->servers.size(), 2u);
    EXPECT_EQ(s->servers[0].urls, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(s->servers[0].username);
    EXPECT_EQ(s->servers[1].username, "u");

    Video v;
    Reader r(R"({"max_fps":-5,"bitrate_bps":0})");
    ASSERT_TRUE(read_video(r, v));
    EXPECT_EQ(v.max_fps, -5.0f);
    EXPECT_EQ(v.bitrate_bps, 0u);
    Reader r2(R"({"max_fps":29.97})");
    ASSERT_TRUE(read_video(r2, v));
    EXPECT_EQ(v.max_fps, 29.97f);
}

TEST(Record, UndeclaredMembersSkippedWhereTheRecordSaysSo) {
    static constexpr Field fields[] = {{"device_epoch", true}, {"tenant_epoch", true}};
    constexpr Record marks{"struct EpochMarks", fields, Undeclared::Skip};
    auto read = [&](std::string text) {
        std::uint64_t d = 0, t = 0;
        auto s = parse<std::uint64_t>(text, [&](Reader& r, std::uint64_t&) {
            return r.read_record(marks,
                                 [&](std::size_t f, Reader& r) { return r.read(f == 0 ? d : t); });
        });
        return s ? std::to_string(d) + "," + std::to_string(t) : to_text(s.error());
    };
    EXPECT_EQ(read(R"({"device_epoch":3,"tenant_epoch":7,"note":[1,{"a":null}]})"), "3,7");
    EXPECT_EQ(read("{\"deep\":" + std::string(300, '[') + std::string(300, ']') +
                   ",\"device_epoch\":1,\"tenant_epoch\":2}"),
              "1,2");
    EXPECT_EQ(read(R"({"device_epoch":3})"), "missing field `tenant_epoch` at line 1 column 18");
    EXPECT_EQ(read(R"({"device_epoch":3,"device_epoch":3})"),
              "duplicate field `device_epoch` at line 1 column 32");
    EXPECT_EQ(read(R"({"note":[1,}, "device_epoch":1})"), "expected value at line 1 column 12");
}

TEST(Record, BufferedValueGivesTheSameTextsWithoutPosition) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"video":{"monitor":-1},"name":"a"})", "invalid value: integer `-1`, expected u64"},
        {R"({"name":"a","extra":[]})",
         "unknown field `extra`, expected one of `name`, `data_dir`, `video`, `servers`, `code`"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {R"({"video":{}})", "missing field `name`"},
        {R"({"name":"a","servers":[{"urls":"x"}]})",
         "invalid type: string \"x\", expected a sequence"},
        {R"({"name":"a","code":""})", "ErrorCode fora do formato do contrato"},
        {R"({"name":["a"]})", "invalid type: sequence, expected a string"},
        {R"({"name":"a","video":{"bitrate_bps":1.5}})",
         "invalid type: floating point `1.5`, expected u32"},
    };
    for (const auto& c : cases) {
        auto v = parse_value(c.text);
        ASSERT_TRUE(v) << c.text;
        Reader r = Reader::over(*v);
        Settings s;
        auto st = read_settings(r, s);
        ASSERT_FALSE(st) << c.text;
        EXPECT_EQ(st.error(), (Error{c.expected, std::nullopt})) << c.text;
    }
    auto v = parse_value(R"({"name":"a","video":{"bitrate_bps":1,"max_fps":2}})");
    Reader r = Reader::over(*v);
    Settings s;
    ASSERT_TRUE(read_settings(r, s));
    EXPECT_EQ(s.video.bitrate_bps, 1u);
    EXPECT_EQ(s.video.max_fps, 2.0f);
}

TEST(Record, ManyMembers) {
    // Past 64 declared members the seen set spills over; repeats and missing
    // members are still found there.
    std::vector<std::string> names;
    for (int k = 0; k < 70; ++k) {
        names.push_back("f" + std::to_string(k));
    }
    std::vector<Field> fields;
    for (const auto& n : names) {
        fields.push_back({n, n == "f69"});
    }
    const Record record{"struct Wide", fields};
    auto read = [&](std::string_view text) {
        Reader r(text);
        auto s = r.read_record(record, [](std::size_t, Reader& r) { return r.skip_value(); });
        return s ? std::string("ok") : to_text(s.error());
    };
    EXPECT_EQ(read(R"({"f66":1,"f3":1,"f66":2})"), "duplicate field `f66` at line 1 column 21");
    EXPECT_EQ(read(R"({"f66":1})"), "missing field `f69` at line 1 column 9");
    EXPECT_EQ(read(R"({"f69":1,"f68":2})"), "ok");
}

// The road of a message that must be seen whole: one scan keeps the members
// and takes the type aside (faults placed), then the type's record is read
// from the kept members (faults without place).
std::string scan_then_read(std::string_view text) {
    static constexpr std::string_view kTypes[] = {"hello", "session_end"};
    static constexpr Field kHelloFields[] = {{"protocol_version", true}, {"role", true}};
    std::optional<std::size_t> type;
    Value::Object members;
    Reader r(text);
    auto s = r.read_object("struct Message", [&](std::string_view name, Reader& r) -> Status {
        if (name == "type") {
            if (type) {
                return std::unexpected(Error{duplicate_field(name), std::nullopt});
            }
            type.emplace();
            return r.read_variant(kTypes, *type);
        }
        members.push_back(Member{name, Value()});
        return r.read(members.back().value);
    });
    if (s) {
        s = r.finish();
    }
    if (s && !type) {
        s = std::unexpected(r.fail(missing_field("type")));
    }
    if (!s) {
        return to_text(s.error());
    }
    std::uint64_t version = 0;
    std::string role;
    const Value kept(std::move(members));
    Reader over = Reader::over(kept);
    s = over.read_record({"struct Hello", kHelloFields}, [&](std::size_t f, Reader& r) {
        return f == 0 ? r.read(version) : r.read(role);
    });
    if (s && version < 1) {
        s = std::unexpected(Error{"protocol_version < 1", std::nullopt});
    }
    return s ? role + "/" + std::to_string(version) : to_text(s.error());
}

TEST(Record, ScanThenReadFromTheBufferedObject) {
    EXPECT_EQ(scan_then_read(R"({"role":"agent","protocol_version":1,"type":"hello"})"), "agent/1");
    EXPECT_EQ(scan_then_read(R"({"type":"hello","type":"hello"})"),
              "duplicate field `type` at line 1 column 22");
    EXPECT_EQ(scan_then_read(R"({"type":"Hello"})"),
              "unknown variant `Hello`, expected `hello` or `session_end` at line 1 column 15");
    EXPECT_EQ(scan_then_read(R"({"role":"agent"})"), "missing field `type` at line 1 column 16");
    EXPECT_EQ(scan_then_read(R"({"type":"hello","protocol_version":1,"role":"agent"},)"),
              "trailing characters at line 1 column 53");
    EXPECT_EQ(scan_then_read(R"({"type":"hello","protocol_version":"1","role":"agent"})"),
              "invalid type: string \"1\", expected u64");
    EXPECT_EQ(scan_then_read(R"({"type":"hello","protocol_version":0,"role":"agent"})"),
              "protocol_version < 1");
    EXPECT_EQ(scan_then_read(R"({"type":"hello","role":"agent","extra":null})"),
              "unknown field `extra`, expected `protocol_version` or `role`");
    // Nesting is refused by the scan, before the undeclared name is looked at.
    EXPECT_EQ(scan_then_read("{\"type\":\"hello\",\"x\":" + std::string(127, '[') +
                             std::string(127, ']') + "}"),
              "recursion limit exceeded at line 1 column 147");
}

TEST(Record, DeclaredListForms) {
    constexpr std::string_view one[] = {"authz_root_public_key"};
    constexpr std::string_view two[] = {"host_ips", "ice_servers"};
    EXPECT_EQ(declared_list(one), "`authz_root_public_key`");
    EXPECT_EQ(declared_list(two), "`host_ips` or `ice_servers`");
}

TEST(Record, Variants) {
    constexpr std::string_view roles[] = {"agent", "operator"};
    auto read = [&](std::string_view text) {
        Reader r(text);
        std::size_t index = 99;
        auto s = r.read_variant(roles, index);
        return s ? std::to_string(index) : to_text(s.error());
    };
    EXPECT_EQ(read(R"("operator")"), "1");
    EXPECT_EQ(read(R"("Agent")"),
              "unknown variant `Agent`, expected `agent` or `operator` at line 1 column 7");
    EXPECT_EQ(read("5"), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace zel::json
