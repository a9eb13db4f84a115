#pragma once
// A service control manager that holds one service in memory, records every
// call by name and fails the calls that the test names.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zel/platform/service_manager.hpp"

namespace zel::platform::fakes {

struct FakeScmState {
    std::vector<std::string> calls;  // "open", "open_service", "create_service", "set_description", ...
    std::set<std::string> failing;   // these fail with kScmIoError (privileges: privilege_error)
    std::optional<PrivilegeError> privilege_error;

    bool exists = false;
    ServiceConfig config;
    std::string description;
    bool delayed_auto_start = false;
    FailureActions failure_actions;
    bool non_crash = false;
    std::uint32_t sid_type = 0;
    std::string privileges;
    std::uint32_t state = service_state::stopped;
    // Status queries after a stop control before the state reads Stopped.
    std::size_t polls_until_stopped = 1;
    std::size_t polls_until_running = 1;
    std::uint32_t opened_manager_access = 0;
    std::uint32_t opened_service_access = 0;

    bool called(const std::string& name) const {
        for (const auto& c : calls)
            if (c == name) return true;
        return false;
    }
};

class FakeScmService final : public ScmService {
  public:
    explicit FakeScmService(std::shared_ptr<FakeScmState> s) : s_(std::move(s)) {}
    ScmResult<void> change_config(const ServiceConfig& config) override {
        return step("change_config", [&] { s_->config = config; });
    }
    ScmResult<void> set_description(std::string_view d) override {
        return step("set_description", [&] { s_->description = std::string(d); });
    }
    ScmResult<void> set_delayed_auto_start(bool on) override {
        return step("set_delayed_auto_start", [&] { s_->delayed_auto_start = on; });
    }
    ScmResult<void> set_failure_actions(const FailureActions& a) override {
        return step("set_failure_actions", [&] { s_->failure_actions = a; });
    }
    ScmResult<void> set_failure_actions_on_non_crash(bool on) override {
        return step("set_failure_actions_on_non_crash", [&] { s_->non_crash = on; });
    }
    ScmResult<void> set_sid_type(std::uint32_t t) override {
        return step("set_sid_type", [&] { s_->sid_type = t; });
    }
    std::expected<void, PrivilegeError> set_required_privileges(std::string_view p) override {
        s_->calls.push_back("set_required_privileges");
        if (s_->privilege_error) return std::unexpected(*s_->privilege_error);
        s_->privileges = std::string(p);
        return {};
    }
    ScmResult<ServiceStatusProcess> query_status() override {
        s_->calls.push_back("query_status");
        if (s_->failing.contains("query_status")) return std::unexpected(std::string(kScmIoError));
        if (s_->state == service_state::stop_pending && s_->polls_until_stopped != npos &&
            s_->polls_until_stopped-- == 0)
            s_->state = service_state::stopped;
        if (s_->state == service_state::start_pending && s_->polls_until_running != npos &&
            s_->polls_until_running-- == 0)
            s_->state = service_state::running;
        return ServiceStatusProcess{s_->state, s_->state == service_state::running ? 4242u : 0u};
    }
    ScmResult<void> control_stop() override {
        return step("control_stop", [&] {
            if (s_->state != service_state::stopped) s_->state = service_state::stop_pending;
        });
    }
    ScmResult<void> start() override {
        return step("start", [&] { s_->state = service_state::start_pending; });
    }
    ScmResult<void> remove() override {
        return step("remove", [&] { s_->exists = false; });
    }
    ~FakeScmService() override { s_->calls.push_back("close_service"); }

    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

  private:
    template <class F>
    ScmResult<void> step(const std::string& name, F apply) {
        s_->calls.push_back(name);
        if (s_->failing.contains(name)) return std::unexpected(std::string(kScmIoError));
        apply();
        return {};
    }
    std::shared_ptr<FakeScmState> s_;
};

class FakeScmManager final : public ScmManager {
  public:
    explicit FakeScmManager(std::shared_ptr<FakeScmState> s) : s_(std::move(s)) {}
    ScmResult<std::unique_ptr<ScmService>> open_service(std::string_view name, std::uint32_t access) override {
        s_->calls.push_back("open_service");
        if (name != "KestoHost" || !s_->exists || s_->failing.contains("open_service"))
            return std::unexpected(std::string(kScmIoError));
        s_->opened_service_access = access;
        return std::unique_ptr<ScmService>(std::make_unique<FakeScmService>(s_));
    }
    ScmResult<std::unique_ptr<ScmService>> create_service(std::string_view, const ServiceConfig& config,
                                                          std::uint32_t access) override {
        s_->calls.push_back("create_service");
        if (s_->failing.contains("create_service")) return std::unexpected(std::string(kScmIoError));
        s_->exists = true;
        s_->config = config;
        s_->opened_service_access = access;
        return std::unique_ptr<ScmService>(std::make_unique<FakeScmService>(s_));
    }
    ~FakeScmManager() override { s_->calls.push_back("close_manager"); }

  private:
    std::shared_ptr<FakeScmState> s_;
};

class FakeServiceManager final : public ServiceManager {
  public:
    std::shared_ptr<FakeScmState> state = std::make_shared<FakeScmState>();
    ScmResult<std::unique_ptr<ScmManager>> open(std::uint32_t access) override {
        state->calls.push_back("open");
        if (state->failing.contains("open")) return std::unexpected(std::string(kScmIoError));
        state->opened_manager_access = access;
        return std::unique_ptr<ScmManager>(std::make_unique<FakeScmManager>(state));
    }
};

}  // namespace zel::platform::fakes
