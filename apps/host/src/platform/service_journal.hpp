#pragma once
// The service's journal: every event goes to the audit journal, and the
// session that is running is kept in the live status that the helper's
// windows show.

#include <memory>

#include "live/live_status.hpp"
#include "zel/agent_core/ports.hpp"

namespace kesto::host {

class ServiceJournalSink final : public zel::agent_core::JournalPort {
  public:
    ServiceJournalSink(std::shared_ptr<zel::agent_core::JournalPort> audit,
                       std::shared_ptr<LiveStatus> live);

    // SessionActive sets the running session and SessionEnded of that same
    // session clears it (an id that does not decode changes nothing); then
    // the line is appended, for these two events as for every other.
    void record(zel::agent_core::JournalEvent event) override;

  private:
    std::shared_ptr<zel::agent_core::JournalPort> audit_;
    std::shared_ptr<LiveStatus> live_;
};

}  // namespace kesto::host
