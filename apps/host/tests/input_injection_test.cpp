// The operator's input as records, against a layer that records every
// SendInput batch.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

#include "platform/input_injection.hpp"
#include "zel/platform/fakes/recording_input.hpp"
#include "zel/platform/key_codes.hpp"

namespace kesto::host {
namespace {

namespace in = zel::agent_core::input;
namespace pf = zel::platform;
using pf::InputRecord;
using zel::agent_core::Button;
using zel::agent_core::InputMsg;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

InputMsg move(std::uint64_t seq, double x, double y) {
    return in::Move{seq, x, y};
}
InputMsg button(Button b, bool down) {
    return in::Button{down, b};
}
InputMsg key(const char* code, bool down) {
    return in::Key{down, code};
}
InputMsg wheel(std::int32_t dx, std::int32_t dy) {
    return in::Wheel{dx, dy};
}
InputMsg release_all() {
    return in::ReleaseAll{};
}

InputRecord key_record(std::uint16_t scan, std::uint32_t flags) {
    return {.type = pf::input_type::keyboard,
            .flags = flags,
            .extra_info = injected_input_marker,
            .scan = scan};
}
InputRecord mouse_record(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
    return {.type = pf::input_type::mouse,
            .dx = dx,
            .dy = dy,
            .mouse_data = data,
            .flags = flags,
            .extra_info = injected_input_marker};
}

class Injection : public ::testing::Test {
  protected:
    // The records of one message: exactly one batch, or none at all.
    std::vector<InputRecord> send(const InputMsg& m) {
        const std::size_t before = api.batches.size();
        inject_input(state, api, m);
        EXPECT_LE(api.batches.size(), before + 1);
        return api.batches.size() == before ? std::vector<InputRecord>{} : api.batches.back();
    }

    pf::fakes::RecordingInput api;
    HeldInput state{TargetRect::make(0, 0, 1920, 1080)};
};

// The key table as the wire names it, with the evdev key of each.
struct KeyRow {
    const char* code;
    std::uint16_t scan;
    bool extended;
    std::uint16_t evdev;
};
constexpr KeyRow key_rows[] = {
    {"Escape", 0x01, false, KEY_ESC},
    {"Digit1", 0x02, false, KEY_1},
    {"Digit2", 0x03, false, KEY_2},
    {"Digit3", 0x04, false, KEY_3},
    {"Digit4", 0x05, false, KEY_4},
    {"Digit5", 0x06, false, KEY_5},
    {"Digit6", 0x07, false, KEY_6},
    {"Digit7", 0x08, false, KEY_7},
    {"Digit8", 0x09, false, KEY_8},
    {"Digit9", 0x0A, false, KEY_9},
    {"Digit0", 0x0B, false, KEY_0},
    {"Minus", 0x0C, false, KEY_MINUS},
    {"Equal", 0x0D, false, KEY_EQUAL},
    {"Backspace", 0x0E, false, KEY_BACKSPACE},
    {"Tab", 0x0F, false, KEY_TAB},
    {"KeyQ", 0x10, false, KEY_Q},
    {"KeyW", 0x11, false, KEY_W},
    {"KeyE", 0x12, false, KEY_E},
    {"KeyR", 0x13, false, KEY_R},
    {"KeyT", 0x14, false, KEY_T},
    {"KeyY", 0x15, false, KEY_Y},
    {"KeyU", 0x16, false, KEY_U},
    {"KeyI", 0x17, false, KEY_I},
    {"KeyO", 0x18, false, KEY_O},
    {"KeyP", 0x19, false, KEY_P},
    {"BracketLeft", 0x1A, false, KEY_LEFTBRACE},
    {"BracketRight", 0x1B, false, KEY_RIGHTBRACE},
    {"Enter", 0x1C, false, KEY_ENTER},
    {"NumpadEnter", 0x1C, true, KEY_KPENTER},
    {"ControlLeft", 0x1D, false, KEY_LEFTCTRL},
    {"ControlRight", 0x1D, true, KEY_RIGHTCTRL},
    {"KeyA", 0x1E, false, KEY_A},
    {"KeyS", 0x1F, false, KEY_S},
    {"KeyD", 0x20, false, KEY_D},
    {"KeyF", 0x21, false, KEY_F},
    {"KeyG", 0x22, false, KEY_G},
    {"KeyH", 0x23, false, KEY_H},
    {"KeyJ", 0x24, false, KEY_J},
    {"KeyK", 0x25, false, KEY_K},
    {"KeyL", 0x26, false, KEY_L},
    {"Semicolon", 0x27, false, KEY_SEMICOLON},
    {"Quote", 0x28, false, KEY_APOSTROPHE},
    {"Backquote", 0x29, false, KEY_GRAVE},
    {"ShiftLeft", 0x2A, false, KEY_LEFTSHIFT},
    {"Backslash", 0x2B, false, KEY_BACKSLASH},
    {"KeyZ", 0x2C, false, KEY_Z},
    {"KeyX", 0x2D, false, KEY_X},
    {"KeyC", 0x2E, false, KEY_C},
    {"KeyV", 0x2F, false, KEY_V},
    {"KeyB", 0x30, false, KEY_B},
    {"KeyN", 0x31, false, KEY_N},
    {"KeyM", 0x32, false, KEY_M},
    {"Comma", 0x33, false, KEY_COMMA},
    {"Period", 0x34, false, KEY_DOT},
    {"Slash", 0x35, false, KEY_SLASH},
    {"NumpadDivide", 0x35, true, KEY_KPSLASH},
    {"ShiftRight", 0x36, false, KEY_RIGHTSHIFT},
    {"NumpadMultiply", 0x37, false, KEY_KPASTERISK},
    {"PrintScreen", 0x37, true, KEY_SYSRQ},
    {"AltLeft", 0x38, false, KEY_LEFTALT},
    {"AltRight", 0x38, true, KEY_RIGHTALT},
    {"Space", 0x39, false, KEY_SPACE},
    {"CapsLock", 0x3A, false, KEY_CAPSLOCK},
    {"F1", 0x3B, false, KEY_F1},
    {"F2", 0x3C, false, KEY_F2},
    {"F3", 0x3D, false, KEY_F3},
    {"F4", 0x3E, false, KEY_F4},
    {"F5", 0x3F, false, KEY_F5},
    {"F6", 0x40, false, KEY_F6},
    {"F7", 0x41, false, KEY_F7},
    {"F8", 0x42, false, KEY_F8},
    {"F9", 0x43, false, KEY_F9},
    {"F10", 0x44, false, KEY_F10},
    {"NumLock", 0x45, true, KEY_NUMLOCK},
    {"ScrollLock", 0x46, false, KEY_SCROLLLOCK},
    {"Numpad7", 0x47, false, KEY_KP7},
    {"Home", 0x47, true, KEY_HOME},
    {"Numpad8", 0x48, false, KEY_KP8},
    {"ArrowUp", 0x48, true, KEY_UP},
    {"Numpad9", 0x49, false, KEY_KP9},
    {"PageUp", 0x49, true, KEY_PAGEUP},
    {"NumpadSubtract", 0x4A, false, KEY_KPMINUS},
    {"Numpad4", 0x4B, false, KEY_KP4},
    {"ArrowLeft", 0x4B, true, KEY_LEFT},
    {"Numpad5", 0x4C, false, KEY_KP5},
    {"Numpad6", 0x4D, false, KEY_KP6},
    {"ArrowRight", 0x4D, true, KEY_RIGHT},
    {"NumpadAdd", 0x4E, false, KEY_KPPLUS},
    {"Numpad1", 0x4F, false, KEY_KP1},
    {"End", 0x4F, true, KEY_END},
    {"Numpad2", 0x50, false, KEY_KP2},
    {"ArrowDown", 0x50, true, KEY_DOWN},
    {"Numpad3", 0x51, false, KEY_KP3},
    {"PageDown", 0x51, true, KEY_PAGEDOWN},
    {"Numpad0", 0x52, false, KEY_KP0},
    {"Insert", 0x52, true, KEY_INSERT},
    {"NumpadDecimal", 0x53, false, KEY_KPDOT},
    {"Delete", 0x53, true, KEY_DELETE},
    {"IntlBackslash", 0x56, false, KEY_102ND},
    {"F11", 0x57, false, KEY_F11},
    {"F12", 0x58, false, KEY_F12},
    {"MetaLeft", 0x5B, true, KEY_LEFTMETA},
    {"MetaRight", 0x5C, true, KEY_RIGHTMETA},
    {"ContextMenu", 0x5D, true, KEY_COMPOSE},
    {"IntlRo", 0x73, false, KEY_RO},
    {"NumpadComma", 0x7E, false, KEY_KPCOMMA},
};

TEST(KeyTable, EveryNameGivesItsScanCodeAndEvdevKeyAndNothingElseIsKnown) {
    static_assert(std::size(key_rows) == 106);
    ASSERT_EQ(pf::key_codes().size(), std::size(key_rows));
    for (const KeyRow& row : key_rows) {
        const auto scan = dom_code_to_scancode(row.code);
        ASSERT_TRUE(scan) << row.code;
        EXPECT_EQ(scan->scan, row.scan) << row.code;
        EXPECT_EQ(scan->extended, row.extended) << row.code;
        const auto back = pf::key_by_scan(row.scan, row.extended);
        ASSERT_TRUE(back) << row.code;
        EXPECT_EQ(back->code, row.code);
        EXPECT_EQ(back->evdev, row.evdev) << row.code;
    }
    for (const char* unknown : {"keya", "KEYA", "KeyA ", " KeyA", "", "F13", "F24", "Pause",
                                "MediaPlayPause", "BrowserBack", "Lang1", "Fn", "Key"}) {
        EXPECT_FALSE(dom_code_to_scancode(unknown)) << unknown;
    }
    EXPECT_FALSE(pf::key_by_scan(0x1E, true));
    EXPECT_FALSE(pf::key_by_scan(0x45, false));
}

struct MoveCase {
    const char* name;
    pf::VirtualScreen screen;
    TargetRect target;
    double x, y;
    std::int32_t dx, dy;
};

TEST_F(Injection, MovesMapTheTargetOntoTheNormalisedVirtualDesktop) {
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    const MoveCase cases[] = {
        {"corner", {0, 0, 1920, 1080}, TargetRect::make(0, 0, 1920, 1080), 0, 0, 0, 0},
        {"far corner", {0, 0, 1920, 1080}, TargetRect::make(0, 0, 1920, 1080), 1, 1, 65535, 65535},
        {"half rounds up",
         {0, 0, 1920, 1080},
         TargetRect::make(0, 0, 1920, 1080),
         0.5,
         0.5,
         32768,
         32768},
        {"clamped", {0, 0, 1920, 1080}, TargetRect::make(0, 0, 1920, 1080), 1.7, -3, 65535, 0},
        {"second output left",
         {0, 0, 3200, 1080},
         TargetRect::make(1920, 0, 1280, 1024),
         0,
         1,
         39333,
         62134},
        {"second output right",
         {0, 0, 3200, 1080},
         TargetRect::make(1920, 0, 1280, 1024),
         1,
         0,
         65535,
         0},
        {"left of primary, x 0",
         {-1280, 0, 3200, 1080},
         TargetRect::make(-1280, 0, 1280, 1024),
         0,
         0,
         0,
         0},
        {"left of primary, x 1",
         {-1280, 0, 3200, 1080},
         TargetRect::make(-1280, 0, 1280, 1024),
         1,
         0,
         26202,
         0},
        {"width 0 is its left edge",
         {0, 0, 1920, 1080},
         TargetRect::make(100, 0, 0, 1080),
         0.7,
         0,
         3415,
         0},
        {"one-pixel desktop divides by 1",
         {0, 0, 1, 1},
         TargetRect::make(0, 0, 3, 2),
         1,
         1,
         131070,
         65535},
        {"saturates",
         {0, 0, 1920, 1080},
         TargetRect::make(2'000'000'000, 0, 1920, 1080),
         1,
         0,
         max,
         0},
        {"empty desktop",
         {0, 0, 0, 0},
         TargetRect::make(0, 0, 1920, 1080),
         1,
         1,
         1919 * 65535,
         1079 * 65535},
    };
    std::uint64_t seq = 0;
    for (const MoveCase& c : cases) {
        api.screen = c.screen;
        state.target = c.target;
        const auto records = send(move(++seq, c.x, c.y));
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0], mouse_record(c.dx, c.dy, 0, 0xC001)) << c.name;
    }
    EXPECT_EQ(TargetRect::make(5, 6, 0, 0), (TargetRect{5, 6, 1, 1}));
}

TEST_F(Injection, MovesApplyOnlyAHigherSequenceAndFiniteCoordinates) {
    struct Step {
        InputMsg message;
        bool applied;
    };
    const Step steps[] = {
        {move(0, 0.1, 0.1), true},
        {move(0, 0.2, 0.2), false},
        {move(5, 0.3, 0.3), true},
        {move(3, 0.4, 0.4), false},
        {move(9, nan, 0.5), false},
        {move(9, 0.5, inf), false},
        {move(9, -inf, 0.5), false},
        // The dropped non-finite moves did not take 9.
        {move(6, 0.5, 0.5), true},
        {release_all(), false},
        {move(6, 0.6, 0.6), false},
        {move(7, 0.6, 0.6), true},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(send(steps[i].message).size(), steps[i].applied ? 1u : 0u) << "step " << i;
    EXPECT_EQ(state.last_seq, 7u);
}

TEST_F(Injection, WheelIsClampedAndSendsOnlyTheHorizontalStepWhenThereIsOne) {
    struct WheelCase {
        std::int32_t dx, dy;
        InputRecord record;
    };
    const WheelCase cases[] = {
        {3, -2, mouse_record(0, 0, 360, 0x1000)},
        {0, 25, mouse_record(0, 0, 1200, 0x0800)},
        {0, 0, mouse_record(0, 0, 0, 0x0800)},
        {0, -1, mouse_record(0, 0, -120, 0x0800)},
        {std::numeric_limits<std::int32_t>::min(), 7, mouse_record(0, 0, -1200, 0x1000)},
    };
    for (const WheelCase& c : cases) {
        const auto records = send(wheel(c.dx, c.dy));
        ASSERT_EQ(records.size(), 1u) << c.dx << "," << c.dy;
        EXPECT_EQ(records[0], c.record) << c.dx << "," << c.dy;
    }
    EXPECT_EQ(api.screen_reads, 0);
}

TEST_F(Injection, ButtonsPressOnceAndReleaseOnlyWhatIsHeld) {
    struct Step {
        InputMsg message;
        std::vector<InputRecord> records;
    };
    const Step steps[] = {
        {button(Button::Left, true), {mouse_record(0, 0, 0, 0x0002)}},
        {button(Button::Left, true), {}},
        {button(Button::Right, false), {}},
        {button(Button::Middle, true), {mouse_record(0, 0, 0, 0x0020)}},
        {button(Button::Right, true), {mouse_record(0, 0, 0, 0x0008)}},
        {button(Button::Left, false), {mouse_record(0, 0, 0, 0x0004)}},
        {button(Button::Left, false), {}},
        {button(Button::Middle, false), {mouse_record(0, 0, 0, 0x0040)}},
        {button(Button::Right, false), {mouse_record(0, 0, 0, 0x0010)}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(send(steps[i].message), steps[i].records) << "step " << i;
    EXPECT_TRUE(state.held_buttons.empty());
    EXPECT_EQ(api.batches.size(), 6u);
}

TEST_F(Injection, KeysRepeatPressesAndReleaseOnlyWhatIsHeld) {
    struct Step {
        InputMsg message;
        std::vector<InputRecord> records;
    };
    const Step steps[] = {
        {key("KeyA", true), {key_record(0x1E, 0x0008)}},
        {key("KeyA", true), {key_record(0x1E, 0x0008)}},
        {key("KeyA", false), {key_record(0x1E, 0x000A)}},
        {key("KeyA", false), {}},
        {key("ArrowUp", true), {key_record(0x48, 0x0009)}},
        {key("ArrowUp", false), {key_record(0x48, 0x000B)}},
        {key("ControlLeft", true), {key_record(0x1D, 0x0008)}},
        {key("ControlRight", true), {key_record(0x1D, 0x0009)}},
        {key("ControlRight", false), {key_record(0x1D, 0x000B)}},
        {key("ControlRight", false), {}},
        {key("keya", true), {}},
        {key("F13", true), {}},
        {key("controlleft", false), {}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(send(steps[i].message), steps[i].records) << "step " << i;
    EXPECT_EQ(state.held_keys, (std::set<ScanCode>{{0x1D, false}}));
}

TEST_F(Injection, ReleaseAllReleasesKeysInScanOrderThenButtonsInOneBatch) {
    for (const InputMsg& m :
         {move(4, 0.5, 0.5), key("ShiftLeft", true), key("ArrowUp", true),
          key("ControlRight", true), button(Button::Right, true), button(Button::Left, true)})
        send(m);
    const std::size_t batches = api.batches.size();
    EXPECT_EQ(send(release_all()),
              (std::vector<InputRecord>{key_record(0x1D, 0x000B), key_record(0x2A, 0x000A),
                                        key_record(0x48, 0x000B), mouse_record(0, 0, 0, 0x0004),
                                        mouse_record(0, 0, 0, 0x0010)}));
    EXPECT_EQ(api.batches.size(), batches + 1);
    EXPECT_TRUE(state.held_keys.empty());
    EXPECT_TRUE(state.held_buttons.empty());
    EXPECT_EQ(state.last_seq, 4u);
    // Nothing held: no call at all.
    EXPECT_TRUE(send(release_all()).empty());
    inject_release_all(state, api);
    EXPECT_EQ(api.batches.size(), batches + 1);

    // A press that the system refused is still released later.
    api.inserted = 0;
    send(key("KeyQ", true));
    api.inserted.reset();
    inject_release_all(state, api);
    EXPECT_EQ(api.batches.back(), (std::vector<InputRecord>{key_record(0x10, 0x000A)}));
}

TEST_F(Injection, MessagesThatArrivedTogetherGoOutAsOneBatchEachAppliedInTurn) {
    // A stale move, a press, a repeated press of a held button and a release
    // of everything: the rules of each message hold inside the batch, and the
    // releases come after what the earlier messages pressed.
    const InputMsg together[] = {move(7, 0, 0),           move(7, 1, 1),
                                 key("KeyA", true),        button(Button::Left, true),
                                 button(Button::Left, true), release_all(),
                                 move(6, 1, 1)};
    inject_input_batch(state, api, together);
    ASSERT_EQ(api.batches.size(), 1u);
    EXPECT_EQ(api.batches[0],
              (std::vector<InputRecord>{mouse_record(0, 0, 0, 0xC001), key_record(0x1E, 0x0008),
                                        mouse_record(0, 0, 0, 0x0002), key_record(0x1E, 0x000A),
                                        mouse_record(0, 0, 0, 0x0004)}));
    for (const InputRecord& r : api.batches[0])
        EXPECT_EQ(r.extra_info, injected_input_marker);
    EXPECT_TRUE(state.held_keys.empty());
    EXPECT_EQ(state.last_seq, 7u);
    // Nothing to inject: no call.
    inject_input_batch(state, api, std::vector<InputMsg>{move(7, 0.5, 0.5), release_all()});
    EXPECT_EQ(api.batches.size(), 1u);
}

// The layer may ask the display server for the desktop each time: a burst
// of moves pays that once per batch, not once per move.
TEST_F(Injection, ABatchOfMovesReadsTheVirtualDesktopOnce) {
    std::vector<InputMsg> moves;
    for (std::uint64_t seq = 1; seq <= 256; ++seq)
        moves.push_back(move(seq, static_cast<double>(seq) / 256.0, 0.5));
    inject_input_batch(state, api, moves);
    ASSERT_EQ(api.batches.size(), 1u);
    ASSERT_EQ(api.batches[0].size(), 256u);
    EXPECT_EQ(api.batches[0].back(), mouse_record(65535, 32768, 0, 0xC001));
    EXPECT_EQ(api.screen_reads, 1);
}

TEST_F(Injection, EverythingHeldIsReleasedByOneBatchOf109) {
    for (const auto& k : pf::key_codes())
        send(in::Key{true, std::string(k.code)});
    for (Button b : {Button::Right, Button::Middle, Button::Left})
        send(button(b, true));
    const auto records = send(release_all());
    ASSERT_EQ(records.size(), max_batch_records);
    for (std::size_t i = 0; i < pf::key_codes().size(); ++i) {
        const auto& k = pf::key_codes()[i];
        EXPECT_EQ(records[i],
                  key_record(k.scan, 0x000A | (k.extended ? pf::key_flag::extended_key : 0u)))
            << k.code;
    }
    EXPECT_EQ(records[106].flags, 0x0004u);
    EXPECT_EQ(records[107].flags, 0x0040u);
    EXPECT_EQ(records[108].flags, 0x0010u);
}

// Replays records as the desktop would see them: what is down.
struct DesktopModel {
    std::set<std::pair<std::uint16_t, bool>> keys;
    std::set<std::uint32_t> buttons;  // the down flag of each

    void apply(const InputRecord& r) {
        if (r.type == pf::input_type::keyboard) {
            const auto k = std::pair{r.scan, (r.flags & pf::key_flag::extended_key) != 0};
            if (r.flags & pf::key_flag::key_up)
                keys.erase(k);
            else
                keys.insert(k);
            return;
        }
        for (auto [down, up] :
             {std::pair{0x0002u, 0x0004u}, {0x0020u, 0x0040u}, {0x0008u, 0x0010u}}) {
            if (r.flags & down)
                buttons.insert(down);
            if (r.flags & up)
                buttons.erase(down);
        }
    }
};

TEST_F(Injection, HostileStreamsNeverCrashNeverBatchTwiceAndReleaseAllLeavesNothingDown) {
    std::mt19937_64 rng(20261216);
    const std::vector<std::string> codes = [] {
        std::vector<std::string> c;
        for (const auto& k : pf::key_codes())
            c.emplace_back(k.code);
        for (const char* bad : {"", "keya", "F13", "Pause", "\xff\xfe", "KeyAKeyA"})
            c.emplace_back(bad);
        c.push_back(std::string(100000, 'K'));
        return c;
    }();
    const double coords[] = {0, 1, 0.5, -1e308, 1e308, nan, inf, -inf, -0.0, 1e-320};
    const std::int32_t wheels[] = {0,
                                   1,
                                   -1,
                                   11,
                                   -11,
                                   std::numeric_limits<std::int32_t>::max(),
                                   std::numeric_limits<std::int32_t>::min()};
    DesktopModel desktop;
    for (int i = 0; i < 20000; ++i) {
        InputMsg m;
        switch (rng() % 8) {
            case 0:
                m = move(rng() % 4 == 0 ? std::numeric_limits<std::uint64_t>::max() : rng() % 64,
                         coords[rng() % std::size(coords)], coords[rng() % std::size(coords)]);
                break;
            case 1:
            case 2:
                m = button(static_cast<Button>(rng() % 3), rng() % 2 == 0);
                break;
            case 3:
                m = wheel(wheels[rng() % std::size(wheels)], wheels[rng() % std::size(wheels)]);
                break;
            case 7:
                if (rng() % 8 == 0) {
                    m = release_all();
                    break;
                }
                [[fallthrough]];
            default:
                m = in::Key{rng() % 2 == 0, codes[rng() % codes.size()]};
        }
        api.screen = {static_cast<std::int32_t>(rng() % 3) - 1, 0,
                      static_cast<std::int32_t>(rng() % 4000), 1080};
        const auto records = send(m);
        ASSERT_LE(records.size(), max_batch_records);
        for (const InputRecord& r : records) {
            ASSERT_EQ(r.extra_info, injected_input_marker);
            ASSERT_EQ(r.time, 0u);
            desktop.apply(r);
        }
        // The desktop holds exactly what the sink thinks it holds.
        ASSERT_EQ(desktop.keys.size(), state.held_keys.size());
        ASSERT_EQ(desktop.buttons.size(), state.held_buttons.size());
        if (std::holds_alternative<in::ReleaseAll>(m)) {
            ASSERT_TRUE(desktop.keys.empty());
            ASSERT_TRUE(desktop.buttons.empty());
        }
    }
    inject_release_all(state, api);
    for (const InputRecord& r : api.batches.back())
        desktop.apply(r);
    EXPECT_TRUE(desktop.keys.empty());
    EXPECT_TRUE(desktop.buttons.empty());
}

TEST_F(Injection, ADroppedMessageMakesNoCall) {
    send(move(3, 0.5, 0.5));
    const std::size_t batches = api.batches.size();
    const int reads = api.screen_reads;
    for (const InputMsg& m : {move(3, 0.1, 0.1), move(4, nan, 0), key("Nope", true),
                              key("KeyA", false), button(Button::Middle, false), release_all()})
        inject_input(state, api, m);
    EXPECT_EQ(api.batches.size(), batches);
    EXPECT_EQ(api.screen_reads, reads);
    EXPECT_EQ(send_input_batch(api, state.target, {}), 0u);
    EXPECT_EQ(api.batches.size(), batches);
}

}  // namespace
}  // namespace kesto::host
