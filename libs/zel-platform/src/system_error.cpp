#include "zel/platform/system_error.hpp"

#include "zel/base/os_error.hpp"

namespace zel::platform {

std::string to_text(const SystemError& error) {
    return base::hresult_text(error.description, error.code);
}

}  // namespace zel::platform
