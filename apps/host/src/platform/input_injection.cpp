#include "platform/input_injection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zel/platform/key_codes.hpp"

namespace kesto::host {

namespace in = zel::agent_core::input;
namespace pf = zel::platform;

namespace {

// Halves away from zero, saturating; NaN gives 0.
std::int32_t round_saturate(double v) {
    if (std::isnan(v))
        return 0;
    const double r = std::round(v);
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

// A fraction of the target's axis as a normalised virtual-desktop
// coordinate: 0 and 65535 are the desktop's first and last pixels.
std::int32_t normalise(double fraction, std::int32_t origin, std::int32_t size,
                       std::int32_t virtual_origin, std::int32_t virtual_size) {
    const std::int64_t last = std::int64_t{size} - 1;
    const double px = static_cast<double>(last) * fraction + static_cast<double>(origin) -
                      static_cast<double>(virtual_origin);
    const double span =
        static_cast<double>(std::max<std::int64_t>(std::int64_t{virtual_size} - 1, 1));
    return round_saturate(px * 65535.0 / span);
}

pf::InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
    return {.type = pf::input_type::mouse,
            .dx = dx,
            .dy = dy,
            .mouse_data = data,
            .flags = flags,
            .time = 0,
            .extra_info = injected_input_marker};
}

struct EventVisitor {
    HeldInput& state;
    std::vector<InputEvent> out;

    void operator()(const in::Move& m) {
        if (state.last_seq && m.seq <= *state.last_seq)
            return;
        if (!std::isfinite(m.x) || !std::isfinite(m.y))
            return;
        state.last_seq = m.seq;
        out.push_back(input_event::Move{std::clamp(m.x, 0.0, 1.0), std::clamp(m.y, 0.0, 1.0)});
    }
    void operator()(const in::Button& b) {
        const auto button = static_cast<std::uint8_t>(b.b);
        if (b.down) {
            if (state.held_buttons.insert(button).second)
                out.push_back(input_event::Button{button, true});
        } else if (state.held_buttons.erase(button) != 0) {
            out.push_back(input_event::Button{button, false});
        }
    }
    void operator()(const in::Wheel& w) {
        out.push_back(input_event::Wheel{std::clamp(w.dx, -10, 10), std::clamp(w.dy, -10, 10)});
    }
    void operator()(const in::Key& k) {
        const auto key = dom_code_to_scancode(k.code);
        if (!key)
            return;
        if (k.down) {
            // A press of a held key goes out again: auto-repeat passes through.
            state.held_keys.insert(*key);
            out.push_back(input_event::Key{true, key->extended, key->scan});
        } else if (state.held_keys.erase(*key) != 0) {
            out.push_back(input_event::Key{false, key->extended, key->scan});
        }
    }
    void operator()(const in::ReleaseAll&) {
        // Appended: in a batch the events of earlier messages come first.
        auto released = release_all_events(state);
        out.insert(out.end(), released.begin(), released.end());
    }
};

}  // namespace

TargetRect TargetRect::make(std::int32_t x, std::int32_t y, std::int32_t width,
                            std::int32_t height) {
    return {x, y, width == 0 ? 1 : width, height == 0 ? 1 : height};
}

std::optional<ScanCode> dom_code_to_scancode(std::string_view code) {
    for (const pf::KeyCode& k : pf::key_codes()) {
        if (k.code == code)
            return ScanCode{k.scan, k.extended};
    }
    return std::nullopt;
}

std::vector<InputEvent> input_msg_to_events(HeldInput& state,
                                            const zel::agent_core::InputMsg& message) {
    EventVisitor v{state, {}};
    std::visit(v, message);
    return std::move(v.out);
}

std::vector<InputEvent> release_all_events(HeldInput& state) {
    std::vector<InputEvent> out;
    if (state.held_keys.empty() && state.held_buttons.empty())
        return out;
    out.reserve(state.held_keys.size() + state.held_buttons.size());
    for (const ScanCode& k : state.held_keys)
        out.push_back(input_event::Key{false, k.extended, k.scan});
    for (std::uint8_t b : state.held_buttons)
        out.push_back(input_event::Button{b, false});
    state.held_keys.clear();
    state.held_buttons.clear();
    return out;
}

pf::InputRecord event_to_input(pf::InputApi& api, const TargetRect& target,
                               const InputEvent& event) {
    return event_to_input(
        std::holds_alternative<input_event::Move>(event) ? api.virtual_screen() : pf::VirtualScreen{},
        target, event);
}

pf::InputRecord event_to_input(const pf::VirtualScreen& v, const TargetRect& target,
                               const InputEvent& event) {
    if (const auto* m = std::get_if<input_event::Move>(&event)) {
        return mouse(
            normalise(m->x, target.x, target.width, v.x, v.width),
            normalise(m->y, target.y, target.height, v.y, v.height), 0,
            pf::mouse_flag::move | pf::mouse_flag::virtual_desk | pf::mouse_flag::absolute);
    }
    if (const auto* b = std::get_if<input_event::Button>(&event)) {
        static constexpr std::uint32_t down[] = {
            pf::mouse_flag::left_down, pf::mouse_flag::middle_down, pf::mouse_flag::right_down};
        static constexpr std::uint32_t up[] = {pf::mouse_flag::left_up, pf::mouse_flag::middle_up,
                                               pf::mouse_flag::right_up};
        const std::size_t i = std::min<std::size_t>(b->button, 2);
        return mouse(0, 0, 0, b->down ? down[i] : up[i]);
    }
    if (const auto* w = std::get_if<input_event::Wheel>(&event)) {
        if (w->dx != 0)
            return mouse(0, 0, w->dx * pf::wheel_delta, pf::mouse_flag::hwheel);
        return mouse(0, 0, w->dy * pf::wheel_delta, pf::mouse_flag::wheel);
    }
    const auto& k = std::get<input_event::Key>(event);
    return {.type = pf::input_type::keyboard,
            .flags = pf::key_flag::scan_code | (k.extended ? pf::key_flag::extended_key : 0u) |
                     (k.down ? 0u : pf::key_flag::key_up),
            .time = 0,
            .extra_info = injected_input_marker,
            .vk = 0,
            .scan = k.scan};
}

std::uint32_t send_input_batch(pf::InputApi& api, const TargetRect& target,
                               std::span<const InputEvent> events) {
    if (events.empty())
        return 0;
    // Read once for the whole call: the layer may ask the display server
    // each time, and a burst of moves would pay that per move.
    std::optional<pf::VirtualScreen> screen;
    std::vector<pf::InputRecord> records;
    records.reserve(events.size());
    for (const InputEvent& e : events) {
        if (!screen && std::holds_alternative<input_event::Move>(e))
            screen = api.virtual_screen();
        records.push_back(event_to_input(screen.value_or(pf::VirtualScreen{}), target, e));
    }
    return api.send_input(records);
}

void inject_input(HeldInput& state, pf::InputApi& api, const zel::agent_core::InputMsg& message) {
    const auto events = input_msg_to_events(state, message);
    (void)send_input_batch(api, state.target, events);
}

void inject_input_batch(HeldInput& state, pf::InputApi& api,
                        std::span<const zel::agent_core::InputMsg> messages) {
    std::vector<InputEvent> events;
    for (const auto& m : messages) {
        EventVisitor v{state, std::move(events)};
        std::visit(v, m);
        events = std::move(v.out);
    }
    (void)send_input_batch(api, state.target, events);
}

void inject_release_all(HeldInput& state, pf::InputApi& api) {
    const auto events = release_all_events(state);
    (void)send_input_batch(api, state.target, events);
}

}  // namespace kesto::host
