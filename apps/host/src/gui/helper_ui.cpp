#include "gui/helper_ui.hpp"

#include "zel/base/log.hpp"

namespace kesto::host::gui {

namespace {
constexpr std::string_view kGui = "kesto_host::gui";
}  // namespace

using zel::gui_bridge::HostStatus;

void log_host_status(const zel::ipc::StatusWire& status) {
    zel::log::info(kGui, "estado do host",
                   {{"online", status.online}, {"sessao", status.session.has_value()}});
}

void HelperUi::set_end_session_handler(std::function<void()> handler) {
    ui_->set_end_session_handler(std::move(handler));
}

void HelperUi::apply_status(const zel::ipc::StatusWire& status) {
    log_host_status(status);
    ui_->set_host_status(
        HostStatus{status.device_name, status.tenant, status.device_id, status.online, true});
    const bool shown = ui_->snapshot().session.has_value();
    if (status.session && !shown)
        ui_->session_started(*status.session);
    else if (!status.session && shown)
        ui_->session_ended();
}

void HelperUi::service_lost() {
    HostStatus host = ui_->snapshot().host.value_or(HostStatus{});
    host.online = false;
    host.service_connected = false;
    ui_->set_host_status(std::move(host));
    ui_->session_ended();
    ui_->refuse_pending();
}

std::optional<std::vector<std::string>> HelperConsentUi::ask(const zel::ipc::ConsentWire& request,
                                                             std::stop_token stop) {
    if (open_.fetch_add(1) >= kMaxOpenQuestions) {
        open_.fetch_sub(1);
        zel::log::warn(kGui, "pedidos de consentimento demais em aberto: recusado");
        return std::nullopt;
    }
    auto granted = ui_->request_consent(request, timeout_, std::move(stop));
    open_.fetch_sub(1);
    return granted;
}

}  // namespace kesto::host::gui
