#pragma once
// A service control manager in the test's hands: it runs the service's main
// on a thread, records every status report, and lets the test send control
// requests and wait for a report.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zel/platform/service_control.hpp"

namespace zel::platform::fakes {

class RecordingStatusHandle final : public ServiceStatusHandle {
  public:
    std::expected<void, std::string> set_status(const ServiceStatus& status) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(status);
        changed_.notify_all();
        if (fail) return std::unexpected(std::string(kScmIoError));
        return {};
    }
    std::vector<ServiceStatus> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Waits until some report has `state`; false when none came within `wait`.
    bool wait_for_state(std::uint32_t state, std::chrono::milliseconds wait = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, wait, [&] {
            for (const auto& r : reports_)
                if (r.current_state == state) return true;
            return false;
        });
    }
    bool fail = false;  // reports are recorded all the same

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ServiceStatus> reports_;
};

class FakeServiceDispatcher final : public ServiceDispatcher {
  public:
    std::optional<std::string> refuse_run;           // run() fails with this text
    std::optional<std::string> refuse_registration;  // registration fails with this text
    std::shared_ptr<RecordingStatusHandle> status = std::make_shared<RecordingStatusHandle>();

    std::expected<void, std::string> run(std::string_view name, std::function<void()> service_main) override {
        if (refuse_run) return std::unexpected(*refuse_run);
        {
            std::lock_guard lock(mutex_);
            run_name_ = std::string(name);
        }
        std::jthread service([&] { service_main(); });
        service.join();
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
        return {};
    }

    std::expected<std::shared_ptr<ServiceStatusHandle>, std::string> register_control_handler(
        std::string_view name, ControlHandler handler) override {
        std::lock_guard lock(mutex_);
        registered_name_ = std::string(name);
        if (refuse_registration) return std::unexpected(*refuse_registration);
        handler_ = std::move(handler);
        registered_.notify_all();
        return std::shared_ptr<ServiceStatusHandle>(status);
    }

    // Waits for the handler (up to 30 s), then sends; none without handler.
    std::optional<std::uint32_t> send_control(std::uint32_t code, std::uint32_t event_type = 0) {
        std::unique_lock lock(mutex_);
        if (!registered_.wait_for(lock, std::chrono::seconds(30), [&] { return bool(handler_); }))
            return std::nullopt;
        return handler_(code, event_type);
    }

    std::string run_name() const {
        std::lock_guard lock(mutex_);
        return run_name_;
    }
    std::string registered_name() const {
        std::lock_guard lock(mutex_);
        return registered_name_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable registered_;
    ControlHandler handler_;
    std::string run_name_;
    std::string registered_name_;
};

}  // namespace zel::platform::fakes
