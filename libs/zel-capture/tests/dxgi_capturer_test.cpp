#include "zel/capture/dxgi_capturer.hpp"

#include <gtest/gtest.h>

#include "fake_display.hpp"

namespace zel::capture {
namespace {

using testing::FakeDisplay;
using testing::Image;
using testing::output;
using testing::ScriptedFrame;
namespace hr = platform::hresult;

struct DxgiFixture : ::testing::Test {
    FakeDisplay d;
    std::unique_ptr<DxgiCapturer> cap;

    void make(std::uint32_t w = 100, std::uint32_t h = 40, std::uint32_t rotation = 1) {
        d.adapters = {{"Placa",
                       {output("DISPLAY1", 0, 0, static_cast<std::int32_t>(w),
                               static_cast<std::int32_t>(h), rotation)}}};
        d.dxgi->desktop = Image(w, h);
        d.dxgi->desktop.pattern(1);
        auto c = DxgiCapturer::create(d.apis(), 0);
        ASSERT_TRUE(c) << to_text(c.error());
        cap = std::move(*c);
    }
    // Captures the first image in full.
    void prime() {
        d.dxgi->frames.push_back({});
        auto r = cap->next_frame(10);
        ASSERT_TRUE(r && *r);
        d.dxgi->full_copies = 0;
        d.dxgi->region_copies.clear();
    }
    const std::vector<std::uint8_t>& pixels() const { return cap->frame()->data; }
    std::expected<bool, CaptureError> frame(ScriptedFrame f) {
        d.dxgi->frames.push_back(std::move(f));
        return cap->next_frame(10);
    }
};

TEST_F(DxgiFixture, FirstImageIsAFullCopyWithPackedRows) {
    make();
    EXPECT_EQ(cap->frame(), nullptr);
    EXPECT_EQ(cap->name(), "dxgi");
    prime();
    const CapturedFrame* f = cap->frame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, 100u);
    EXPECT_EQ(f->height, 40u);
    EXPECT_EQ(f->stride, 400u);  // the staging texture's pitch is 464
    EXPECT_EQ(f->data, d.dxgi->desktop.pixels);
    EXPECT_EQ(d.dxgi->releases, 1);
}

TEST_F(DxgiFixture, NothingNewLeavesTheFrameUntouched) {
    make();
    prime();
    const auto before = pixels();
    d.dxgi->desktop.fill(0, 0, 100, 40, 0x11);
    EXPECT_EQ(cap->next_frame(10), false);  // timeout
    auto r = frame({.last_present_time = 0});
    EXPECT_EQ(r, false);
    EXPECT_EQ(d.dxgi->releases, 2);  // the held frame is released anyway
    EXPECT_EQ(pixels(), before);
    EXPECT_EQ(d.dxgi->full_copies, 0);
}

TEST_F(DxgiFixture, MetadataWithoutRectanglesIsANewUnchangedImage) {
    make();
    prime();
    const auto before = pixels();
    d.dxgi->desktop.fill(0, 0, 100, 40, 0x11);
    EXPECT_EQ(frame({.metadata_size = 16}), true);
    EXPECT_EQ(pixels(), before);
    EXPECT_EQ(d.dxgi->full_copies, 0);
    // No metadata at all: a full copy.
    EXPECT_EQ(frame({.metadata_size = 0}), true);
    EXPECT_EQ(d.dxgi->full_copies, 1);
    EXPECT_EQ(pixels(), d.dxgi->desktop.pixels);
}

TEST_F(DxgiFixture, HalfTheAreaIsTheLimitOfAPartialUpdate) {
    struct Case {
        const char* what;
        std::vector<platform::SystemRect> dirty;
        std::vector<platform::SystemMoveRect> moves;
        bool full;
    };
    // 100 x 40 = 4000 pixels; half is 2000.
    const Case cases[] = {
        {"exactly half", {{0, 0, 50, 40}}, {}, false},
        {"one pixel more", {{0, 0, 50, 40}, {60, 0, 61, 1}}, {}, true},
        {"overlaps count twice", {{0, 0, 40, 30}, {0, 0, 40, 30}}, {}, true},
        {"moves count too", {{0, 0, 50, 20}}, {{50, 20, {0, 20, 50, 40}}}, false},
        {"moves past half", {{0, 0, 50, 20}}, {{50, 20, {0, 20, 51, 40}}}, true},
        {"a move from outside", {{0, 0, 5, 5}}, {{90, 0, {0, 10, 20, 20}}}, true},
        {"clipped before summing", {{-100, -100, 50, 80}}, {}, false},
    };
    for (const auto& c : cases) {
        make();
        prime();
        d.dxgi->desktop.pattern(9);
        EXPECT_EQ(frame({.moves = c.moves, .dirty = c.dirty}), true) << c.what;
        EXPECT_EQ(d.dxgi->full_copies, c.full ? 1 : 0) << c.what;
        if (c.full) {
            EXPECT_EQ(pixels(), d.dxgi->desktop.pixels) << c.what;
            EXPECT_TRUE(d.dxgi->region_copies.empty()) << c.what;
        } else {
            EXPECT_EQ(d.dxgi->region_copies.size(), c.dirty.size()) << c.what;
        }
    }
}

TEST_F(DxgiFixture, PartialUpdateAppliesMovesThenCopiesDirtyAreas) {
    make(64, 32);
    prime();
    Image want(64, 32);
    want.pixels = pixels();
    // A 10 x 8 block moves from (2, 3) to (5, 4); its old place and a second
    // area are dirty and come from the desktop.
    Image moved = want;
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 10; ++x)
            std::memcpy(moved.at(5 + x, 4 + y), want.at(2 + x, 3 + y), 4);
    d.dxgi->desktop.fill(2, 3, 5, 11, 0x33);
    d.dxgi->desktop.fill(40, 20, 48, 30, 0x44);
    moved.fill(2, 3, 5, 11, 0x33);
    moved.fill(40, 20, 48, 30, 0x44);
    EXPECT_EQ(
        frame({.moves = {{2, 3, {5, 4, 15, 12}}}, .dirty = {{2, 3, 5, 11}, {40, 20, 48, 30}}}),
        true);
    EXPECT_EQ(pixels(), moved.pixels);
    EXPECT_EQ(d.dxgi->full_copies, 0);
}

TEST_F(DxgiFixture, RotatedOutputAlwaysCopiesInFull) {
    for (std::uint32_t rotation : {2u, 3u, 4u}) {
        make(100, 40, rotation);
        prime();
        EXPECT_EQ(frame({.dirty = {{0, 0, 2, 2}}}), true);
        EXPECT_EQ(d.dxgi->full_copies, 1) << rotation;
    }
    make(100, 40, 0);  // unspecified counts as not rotated
    prime();
    EXPECT_EQ(frame({.dirty = {{0, 0, 2, 2}}}), true);
    EXPECT_EQ(d.dxgi->full_copies, 0);
}

TEST_F(DxgiFixture, AccessLostReduplicatesAndTheNextImageIsFullInANewStaging) {
    make();
    prime();
    EXPECT_EQ(d.dxgi->staging_created, 1);
    EXPECT_EQ(frame(ScriptedFrame::error(hr::dxgi_access_lost)), false);
    EXPECT_EQ(d.dxgi->duplications, 2);
    EXPECT_EQ(d.dxgi->releases, 1);  // nothing was held
    EXPECT_EQ(frame({.dirty = {{0, 0, 1, 1}}}), true);
    EXPECT_EQ(d.dxgi->staging_created, 2);
    EXPECT_EQ(d.dxgi->full_copies, 1);

    // The new duplication fails: its own kind comes back.
    d.dxgi->duplicate_error = platform::SystemError{hr::e_accessdenied, "negado"};
    auto r = frame(ScriptedFrame::error(hr::dxgi_access_lost));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CaptureErrorKind::AccessDenied);
}

TEST_F(DxgiFixture, SizeChangeGivesANewZeroFilledFrameOfTheNewSize) {
    make(100, 40);
    prime();
    EXPECT_EQ(frame(ScriptedFrame::error(hr::dxgi_access_lost)), false);
    d.dxgi->desktop = Image(50, 30);
    d.dxgi->desktop.pattern(5);
    // Reallocated at the new size and copied in full, dirty rectangles or not.
    EXPECT_EQ(frame({.dirty = {{0, 0, 1, 1}}}), true);
    EXPECT_EQ(cap->frame()->width, 50u);
    EXPECT_EQ(cap->frame()->height, 30u);
    EXPECT_EQ(cap->frame()->stride, 200u);
    EXPECT_EQ(pixels(), d.dxgi->desktop.pixels);
}

TEST_F(DxgiFixture, FailuresOfAHeldFrame) {
    make();
    prime();
    // ReleaseFrame's failure wins over a good image.
    auto r = frame({.metadata_size = 0,
                    .release_error = platform::SystemError{hr::dxgi_access_lost, "perdido"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CaptureErrorKind::AccessLost);

    r = frame({.has_resource = false});
    ASSERT_FALSE(r);
    EXPECT_EQ(to_text(r.error()), "erro do Windows: frame sem textura");

    r = frame({.dirty_error = platform::SystemError{hr::e_fail, "sem metadados"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(to_text(r.error()), "captura (Other): sem metadados (HRESULT(0x80004005))");
    EXPECT_EQ(d.dxgi->releases, 4);

    r = frame(ScriptedFrame::error(hr::dxgi_device_removed));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CaptureErrorKind::AccessLost);

    // A map without rows: an error, never a read through it.
    d.dxgi->map_null = true;
    r = frame({.metadata_size = 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(to_text(r.error()), "erro do Windows: textura mapeada menor que a imagem");
}

TEST_F(DxgiFixture, CreationErrors) {
    d.adapters = {{"Placa", {output("DISPLAY1", 0, 0, 10, 10)}}};
    auto c = DxgiCapturer::create(d.apis(), 1);
    ASSERT_FALSE(c);
    EXPECT_EQ(to_text(c.error()), "erro do Windows: monitor 1 não encontrado");

    d.dxgi->duplicate_error = platform::SystemError{hr::dxgi_unsupported, "sem SHM"};
    c = DxgiCapturer::create(d.apis(), 0);
    ASSERT_FALSE(c);
    EXPECT_EQ(to_text(c.error()), "captura (Unsupported): sem SHM (HRESULT(0x887A0004))");
}

}  // namespace
}  // namespace zel::capture
