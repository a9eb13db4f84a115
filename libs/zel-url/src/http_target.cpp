#include "zel/url/http_target.hpp"

#include <fmt/format.h>

namespace zel::url {

std::string request_target(const Url& u) {
    std::string target = u.path();
    if (u.query())
        target += "?" + *u.query();
    return target;
}

std::string host_header(const Url& u) {
    std::string out(u.host_text());
    if (u.port())
        out += fmt::format(":{}", *u.port());
    return out;
}

}  // namespace zel::url
