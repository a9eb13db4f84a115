#include <fmt/format.h>

#include "zel/platform/service_manager.hpp"

namespace zel::platform {
namespace {

bool bare_exec_char(unsigned char c) {
    if (c <= ' ' || c == 0x7F) return false;
    switch (c) {
        case '"': case '\'': case '\\': case '%': case '$': case ';': return false;
        default: return true;
    }
}

}  // namespace

std::string systemd_unit_name(std::string_view service_name) { return fmt::format("{}.service", service_name); }

std::string systemd_exec_word(std::string_view word) {
    bool bare = !word.empty();
    for (const unsigned char c : word) bare = bare && bare_exec_char(c);
    if (bare) return std::string(word);
    std::string out = "\"";
    for (const unsigned char c : word) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            // Specifiers and variables are expanded even between quotes.
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default:
                if (c < ' ' || c == 0x7F)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string systemd_unit_text(const UnitSettings& settings) {
    const ServiceConfig& config = settings.config;
    std::string exec;
    for (const auto& argument : config.arguments) {
        if (!exec.empty()) exec += ' ';
        exec += systemd_exec_word(argument);
    }
    std::string text = "# Written by `kesto-host service install`; `service uninstall` removes it.\n";
    text += "[Unit]\n";
    // systemd has one line for both the name shown and the description.
    text += fmt::format("Description={}\n", settings.description.value_or(config.display_name));
    text += "Wants=network-online.target\n";
    text += "After=network-online.target systemd-logind.service\n";
    // Restarts never give up, as the third and later failure actions repeat.
    if (settings.failure_actions && !settings.failure_actions->actions.empty()) text += "StartLimitIntervalSec=0\n";
    text += "\n[Service]\n";
    text += "Type=notify\n";
    text += fmt::format("ExecStart={}\n", exec);
    if (settings.failure_actions && !settings.failure_actions->actions.empty()) {
        // Without the flag only a crash counts; with it also an exit code
        // that is not 0. systemd 252 has one restart delay, not a sequence.
        text += settings.failure_actions_on_non_crash ? "Restart=on-failure\n" : "Restart=on-abnormal\n";
        text += fmt::format("RestartSec={}ms\n", settings.failure_actions->actions.front().delay.count());
    }
    if (config.start_type == service_start_type::auto_start) text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

}  // namespace zel::platform
