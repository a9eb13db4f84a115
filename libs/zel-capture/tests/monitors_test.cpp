#include "zel/capture/monitors.hpp"

#include <gtest/gtest.h>

#include "fake_display.hpp"

namespace zel::capture {
namespace {

using testing::FakeDisplay;
using testing::output;
namespace hr = platform::hresult;

TEST(CaptureError, KindsFollowTheHresultAndTextsCarryTheCode) {
    struct Case {
        std::uint32_t code;
        CaptureErrorKind kind;
    };
    const Case cases[] = {
        {0x887A0004, CaptureErrorKind::Unsupported},
        {0x887A0005, CaptureErrorKind::AccessLost},
        {0x887A0007, CaptureErrorKind::AccessLost},
        {0x887A0026, CaptureErrorKind::AccessLost},
        {0x887A0022, CaptureErrorKind::NotCurrentlyAvailable},
        {0x887A0028, CaptureErrorKind::NotCurrentlyAvailable},
        {0x887A002B, CaptureErrorKind::AccessDenied},
        {0x80070005, CaptureErrorKind::AccessDenied},
        {0x887A0027, CaptureErrorKind::Other},
        {0x0, CaptureErrorKind::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capture_error_from_hresult({c.code, "x"}).kind(), c.kind) << c.code;

    EXPECT_EQ(
        to_text(capture_error_from_hresult({0x887A0026, "Acesso à área de trabalho perdido.\r\n"})),
        "captura (AccessLost): Acesso à área de trabalho perdido. (HRESULT(0x887A0026))");
    EXPECT_EQ(to_text(capture_error_from_hresult({0x0, ""})), "captura (Other): HRESULT(0x0)");
    EXPECT_EQ(to_text(CaptureError::platform_unsupported()), "captura só é suportada no Windows");
    EXPECT_EQ(CaptureError::platform_unsupported().kind(), CaptureErrorKind::Unsupported);
    EXPECT_EQ(to_text(CaptureError::windows("frame sem textura")),
              "erro do Windows: frame sem textura");
    EXPECT_EQ(CaptureError::windows("x").kind(), CaptureErrorKind::Other);
}

TEST(Monitors, DuplicationOrderFollowsAdaptersWhereverThePrimaryIs) {
    FakeDisplay d;
    d.adapters = {{"Placa A", {output("\\\\.\\DISPLAY2", 1920, 0, 3200, 1024, 2)}},
                  {"Placa B", {output("\\\\.\\DISPLAY1", 0, 0, 1920, 1080)}}};
    auto list = enumerate_monitors(d.apis());
    ASSERT_TRUE(list) << to_text(list.error());
    const std::vector<MonitorInfo> want = {
        {"Placa A", "\\\\.\\DISPLAY2", 0, 1920, 0, 1280, 1024, 2},
        {"Placa B", "\\\\.\\DISPLAY1", 1, 0, 0, 1920, 1080, 1}};
    EXPECT_EQ(*list, want);
}

TEST(Monitors, GdiFallbackPutsThePrimaryFirstThenSortsByXThenY) {
    FakeDisplay d;  // no adapter: DXGI enumerates nothing
    using M = platform::GdiMonitorInfo;
    d.gdi->monitors = {M{"D1", 0, 0, 1920, 1080, true},
                       M{"D2", -1920, 0, 0, 1080, false},
                       std::nullopt,
                       M{"D3", 1920, 500, 3840, 1580, false},
                       M{"D4", 1920, 0, 3840, 500, false},
                       M{"D5", 1920, 0, 3840, 500, false}};
    auto list = enumerate_monitors(d.apis());
    ASSERT_TRUE(list);
    std::vector<std::string> order;
    for (const auto& m : *list) {
        order.push_back(m.device);
        EXPECT_EQ(m.index, order.size() - 1);
        EXPECT_EQ(m.source, "GDI");
        EXPECT_EQ(m.rotation, 0u);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"D1", "D2", "D4", "D5", "D3"}));
    EXPECT_EQ((*list)[1].x, -1920);
    EXPECT_EQ((*list)[1].width, 1920);

    // A failing DXGI walk is dropped the same way.
    d.dxgi->factory_error = platform::SystemError{hr::dxgi_not_currently_available, "sem tela"};
    d.adapters = {{"Placa A", {output("X", 0, 0, 10, 10)}}};
    auto again = enumerate_monitors(d.apis());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->front().source, "GDI");
}

TEST(Monitors, NoMonitorAtAllIsNotCurrentlyAvailable) {
    FakeDisplay d;
    d.gdi->monitors = {std::nullopt};
    auto list = enumerate_monitors(d.apis());
    ASSERT_FALSE(list);
    EXPECT_EQ(to_text(list.error()),
              "captura (NotCurrentlyAvailable): nenhum monitor na área de trabalho");
}

TEST(Monitors, DxgiWalkFailureOtherThanNotFoundEndsTheWalk) {
    FakeDisplay d;
    d.adapters = {{"Placa A",
                   {output("X", 0, 0, 10, 10)},
                   platform::SystemError{hr::e_accessdenied, "negado"}}};
    auto list = enumerate_dxgi_outputs(d.apis());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind(), CaptureErrorKind::AccessDenied);
}

}  // namespace
}  // namespace zel::capture
