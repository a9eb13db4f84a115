/*
 * Fills a DisplayApis with two callbacks that forward to the x11 functions.
 */
#include "zel/platform/display_apis.hpp"

#include "x_dxgi.hpp"

namespace zel::platform {

DisplayApis system_display_apis() {
    return {[] { return x11::create_dxgi_factory(); }, [] { return x11::open_gdi(); }};
}

}  // namespace zel::platform
