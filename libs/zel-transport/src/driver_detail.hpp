#pragma once
// What the driver's source files share besides its class.

#include <string_view>

#include "zel/rtc/error.hpp"
#include "zel/transport/error.hpp"

namespace zel::transport::driver_detail {

inline constexpr std::string_view kTarget = "zel_transport::driver";

inline TransportError engine(const rtc::Error& error) {
    return TransportError::engine(rtc::to_text(error));
}

}  // namespace zel::transport::driver_detail
