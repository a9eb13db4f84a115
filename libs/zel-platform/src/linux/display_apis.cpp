#include "zel/platform/display_apis.hpp"

namespace zel::platform {

DisplayApis system_display_apis() {
    return {[]() -> std::expected<std::unique_ptr<DxgiFactory>, SystemError> {
                return std::unexpected(SystemError{hresult::dxgi_unsupported, "sem camada X11"});
            },
            []() -> std::unique_ptr<Gdi> { return nullptr; }};
}

}  // namespace zel::platform
