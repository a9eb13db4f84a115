#pragma once
// The service body's seam to self-update, filled with the real pieces: the
// start-up reconciliation of a pending swap and the update task.

#include "service/service_body.hpp"
#include "zel/update/update_task.hpp"

namespace kesto::host {

// reconcile_update_state and update_loop with the given timings (default:
// 120 s, 600 s, 21600 s, 300 s), the device API of the configuration and the
// system's TLS roots.
UpdateHooks production_update_hooks(zel::update::UpdateTimings timings = {});

}  // namespace kesto::host
