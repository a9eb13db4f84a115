#pragma once
// A window's content drawn by this library's painter: the view's controls
// as paint records, composed into one ARGB32 picture.

#include <memory>

#include "zel/gui_bridge/win32/ui_windows.hpp"

namespace zel::gui_bridge {

std::unique_ptr<WindowContent> make_painted_content();

}  // namespace zel::gui_bridge
