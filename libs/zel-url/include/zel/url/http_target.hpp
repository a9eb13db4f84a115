#pragma once

#include <string>

#include "zel/url/url.hpp"

namespace zel::url {

// The request target of an HTTP request for `u`: its path and query, never
// the fragment or the user part.
[[nodiscard]] std::string request_target(const Url& u);

// The Host header for `u`: the host as serialised, with the port when the URL
// names one.
[[nodiscard]] std::string host_header(const Url& u);

}  // namespace zel::url
