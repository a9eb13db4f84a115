#pragma once
// The consent question as a message box: a small window of its own with the
// question's text, a warning mark and two buttons, "Sim" and "Não", the
// latter focused, kept on top and brought to the front. "Sim" grants every
// requested name in the request's order; "Não", Escape, the close box and a
// lost display refuse.
//
// Offered beside the consent view; nothing in the host asks through it (the
// helper asks in its consent view, the console host at the console).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/gui_bridge/text_measurer.hpp"
#include "zel/gui_bridge/ui_bridge.hpp"
#include "zel/gui_bridge/view.hpp"
#include "zel/gui_bridge/view_builder.hpp"
#include "zel/platform/ui_platform.hpp"

namespace zel::gui_bridge {

inline constexpr std::string_view kMessageBoxCaption = "KESTO — pedido de acesso";
inline constexpr std::string_view kMessageBoxClass = "KestoMessageBox";
inline constexpr std::int32_t kMessageBoxWidthUnits = 420;
// The buttons' ids are the system's answers.
inline constexpr std::uint32_t kIdYes = 6;
inline constexpr std::uint32_t kIdNo = 7;

// The consent question as one text: who asks, for what, then the question.
std::string consent_prompt_text(const ConsentWire& request);

// The box's layout for one text, at the builder's DPI and width.
View build_message_box_view(ViewBuilder& builder, std::string_view text);

// Asks on `platform`'s display and waits for the answer on this thread,
// which must be the platform's loop thread and the measurer's.
std::optional<std::vector<std::string>> consent_message_box(platform::UiPlatform& platform,
                                                            TextMeasurer& measurer,
                                                            const ConsentWire& request);

// The same on the display named by DISPLAY (or `display`), with the pinned
// fonts; a display that cannot be opened refuses.
std::optional<std::vector<std::string>> consent_message_box(
    const ConsentWire& request, std::optional<std::string> display = std::nullopt);

}  // namespace zel::gui_bridge
