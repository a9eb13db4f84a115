#include "platform/service_journal.hpp"

#include <utility>

namespace kesto::host {

namespace journal = zel::agent_core::journal;

ServiceJournalSink::ServiceJournalSink(std::shared_ptr<zel::agent_core::JournalPort> audit,
                                       std::shared_ptr<LiveStatus> live)
    : audit_(std::move(audit)), live_(std::move(live)) {}

void ServiceJournalSink::record(zel::agent_core::JournalEvent event) {
    if (const auto* active = std::get_if<journal::SessionActive>(&event))
        live_->set_session(active->session_id, active->permissions);
    else if (const auto* ended = std::get_if<journal::SessionEnded>(&event))
        live_->clear_session(ended->session_id);
    audit_->record(std::move(event));
}

}  // namespace kesto::host
