#pragma once
// What the helper manager takes from the service entry: the control events
// and the status reports. Stands in until the service entry's own context
// lands; the manager reaches it only through the three calls below.

#include <chrono>
#include <memory>

#include "zel/base/thread_queue.hpp"

namespace zel::winsvc {

enum class ScmEvent { Stop, SessionChange };

using ScmEventQueue = base::ThreadQueue<ScmEvent>;

class ServiceStatus {
  public:
    virtual ~ServiceStatus() = default;
    virtual void report_running() = 0;
    virtual void report_stop_pending() = 0;
};

struct ServiceContext {
    ScmEventQueue::Receiver events;
    std::shared_ptr<ServiceStatus> status;
};

// Failures of the reports are the reporter's to ignore.
inline void report_running(const ServiceContext& ctx) {
    if (ctx.status)
        ctx.status->report_running();
}
inline void report_stop_pending(const ServiceContext& ctx) {
    if (ctx.status)
        ctx.status->report_stop_pending();
}

enum class ScmWait { None, Stop, SessionChange, NoSender };

// The next control event within `wait`.
inline ScmWait wait_scm_event(ServiceContext& ctx, std::chrono::milliseconds wait) {
    auto event = ctx.events.receive_for(wait);
    if (!event)
        return ScmWait::NoSender;
    if (!*event)
        return ScmWait::None;
    return **event == ScmEvent::Stop ? ScmWait::Stop : ScmWait::SessionChange;
}

}  // namespace zel::winsvc
