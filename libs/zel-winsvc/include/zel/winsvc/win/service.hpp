#pragma once
// The service entry and its control handler: the dispatcher runs the entry,
// the entry reports the start, runs the stored body with the ServiceContext
// and reports the stop with an exit code that says whether it failed. The
// handler turns control requests into ScmEvents on an unbounded queue that
// the body and the helper manager read.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zel/base/thread_queue.hpp"
#include "zel/platform/service_control.hpp"

namespace zel::winsvc {

inline constexpr std::string_view kServiceName = "KestoHost";

// A control event for the helper manager. SessionChange carries nothing:
// the manager reads the active console session itself.
enum class ScmEvent { Stop, SessionChange };

std::string_view to_text(ScmEvent event);  // "Stop", "SessionChange"

using ScmEventQueue = base::ThreadQueue<ScmEvent>;

// Both ends of a fresh, unbounded event queue.
std::pair<ScmEventQueue::Sender, ScmEventQueue::Receiver> make_scm_event_queue();

// What the entry hands the body and the body the helper manager. Wait on
// `events` with `events.receive_for(timeout)`: an event, nothing within the
// timeout, or QueueClosed once no sender is left.
struct ServiceContext {
    ScmEventQueue::Receiver events;
    std::shared_ptr<platform::ServiceStatusHandle> status;
};

// The service body: runs until the service is to stop; success or an error
// text.
using ServiceBody = std::function<std::expected<void, std::string>(ServiceContext& context)>;

// The status rows.
platform::ServiceStatus starting_status();        // START_PENDING, hint 30000 ms, no control
platform::ServiceStatus running_status();         // RUNNING, stop | shutdown | session change
platform::ServiceStatus stop_pending_status();    // STOP_PENDING, hint 20000 ms, no control
platform::ServiceStatus stopped_status(bool failed);  // STOPPED; failed: 1066 with code 1

// The helper manager's reports; a failure is ignored.
void report_running(const ServiceContext& context);
void report_stop_pending(const ServiceContext& context);

// The reply to one control request, and the event it sends (a failed send
// is ignored and the reply stays NO_ERROR).
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type,
                                      ScmEventQueue::Sender& events);

// The stored body and the entry around it. The process has one (see
// run_service_dispatcher); tests make their own over a fake dispatcher.
class ServiceEntry {
  public:
    explicit ServiceEntry(std::shared_ptr<platform::ServiceDispatcher> dispatcher);

    // Stores the body (once: "despachante já iniciado" after that) and runs
    // the dispatcher until the service has stopped. A dispatcher that cannot
    // start gives "despachante do SCM (rodar só pelo SCM): {}". When the body
    // failed, its error text is returned too, so that the process exits
    // non-zero and the service manager's restart on failure applies.
    [[nodiscard]] std::expected<void, std::string> run_dispatcher(ServiceBody body);

    // The entry the dispatcher calls on its service thread.
    void service_main();

  private:
    std::shared_ptr<platform::ServiceDispatcher> dispatcher_;
    std::mutex mutex_;
    std::optional<ServiceBody> body_;
    bool filled_ = false;
    std::optional<std::string> failure_;
};

// `service run`: the process's one entry over the systemd dispatcher, with
// the body that the command hands it (the body keeps its configuration
// path).
[[nodiscard]] std::expected<void, std::string> run_service_dispatcher(ServiceBody body);

}  // namespace zel::winsvc
