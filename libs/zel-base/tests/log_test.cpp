#include "zel/base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using zel::log::Display;
using zel::log::Level;

const system_clock::time_point kWhen =
    sys_days{year{2026} / 3 / 1} + hours{8} + minutes{5} + seconds{9} + microseconds{123};

TEST(LogLine, FormatsTimeLevelMessageAndFields) {
    EXPECT_EQ(zel::log::format_line(kWhen, Level::Info, "F5 conectado", {}),
              "2026-03-01T08:05:09.000123Z  INFO F5 conectado\n");
    EXPECT_EQ(zel::log::format_line(kWhen, Level::Error, "falha",
                                    {{"erro", "disse \"não\"\nfim"}, {"attempt", 3},
                                     {"unclean", true}, {"motivo", Display{"Closed(1000)"}}}),
              "2026-03-01T08:05:09.000123Z ERROR falha erro=\"disse \\\"não\\\"\\nfim\" attempt=3 "
              "unclean=true motivo=Closed(1000)\n");
    EXPECT_EQ(zel::log::format_line(kWhen, Level::Warn, "x", {}),
              "2026-03-01T08:05:09.000123Z  WARN x\n");
}

// Outside text in a message or a display value cannot forge a line or reach
// a terminal raw; the line keeps its form otherwise.
TEST(LogLine, OutsideTextInMessagesAndDisplayValuesIsEscaped) {
    const std::string forged =
        "teclado\n2026-03-01T08:05:09.000123Z ERROR forjado\x1b[2K\x07";
    const std::string line = zel::log::format_line(
        kWhen, Level::Warn, "entrada no auxiliar falhou: " + forged,
        {{"other", Display{forged}}, {"erro", forged}});
    EXPECT_EQ(line,
              "2026-03-01T08:05:09.000123Z  WARN entrada no auxiliar falhou: teclado\\n"
              "2026-03-01T08:05:09.000123Z ERROR forjado\\u{1b}[2K\\u{7} "
              "other=teclado\\n2026-03-01T08:05:09.000123Z ERROR forjado\\u{1b}[2K\\u{7} "
              "erro=\"teclado\\n2026-03-01T08:05:09.000123Z ERROR forjado\\u{1b}[2K\\u{7}\"\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(LogLine, TimeBeforeTheEpochStaysWellFormed) {
    const auto when = system_clock::time_point{} - microseconds{1};
    EXPECT_EQ(zel::log::format_line(when, Level::Info, "m", {}),
              "1969-12-31T23:59:59.999999Z  INFO m\n");
}

TEST(LogOutput, DropsDebugAndTraceAndWritesWholeLines) {
    std::vector<std::string> lines;
    zel::log::set_sink_for_testing([&](std::string_view l) { lines.emplace_back(l); });
    zel::log::debug("kesto_host", "hidden");
    zel::log::trace("kesto_host", "hidden");
    zel::log::info("auditoria", "SessionEnded", {{"sessao", "abc"}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("  INFO SessionEnded sessao=\"abc\"\n")) << lines[0];
    EXPECT_EQ(lines[0].find("auditoria"), std::string::npos);

    lines.clear();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) zel::log::warn("t", "linha", {{"t", t}, {"i", i}});
        });
    }
    threads.clear();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find('\n'), l.size() - 1);
        EXPECT_NE(l.find(" WARN linha t="), std::string::npos);
    }
    zel::log::set_sink_for_testing({});
}

}  // namespace
