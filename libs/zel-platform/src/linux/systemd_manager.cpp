// The service control manager over systemd: a service is the unit file
// "<name>.service" in the unit directory; loading, reloading, enabling,
// starting, stopping and the unit's state go through systemd's D-Bus API.
// Settings that systemd 252 has no counterpart for (the service SID type,
// required privileges, a delay after boot) are accepted and change nothing.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "zel/platform/service_manager.hpp"
#include "zel/platform/synced_file.hpp"

namespace zel::platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";

// Failed bus calls and file steps share this one text, so a caller cannot tell them apart; an
// unreachable bus or manager is reported separately by open() with kScmUnreachable.
std::unexpected<std::string> scm_failure() { return std::unexpected(std::string(kScmIoError)); }

// Owns what sd-bus stores in the error of a failed call. It must start as SD_BUS_ERROR_NULL, and
// freeing it unset is harmless, so early returns need no cleanup.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

// Holds one reference to a reply. Strings and paths read from the message point into it, so they
// must be copied before this goes out of scope.
struct Reply {
    sd_bus_message* message = nullptr;
    ~Reply() { sd_bus_message_unref(message); }
};

using BusPtr = std::shared_ptr<sd_bus>;

// Whether systemd's manager holds its name on the bus: a bus without it
// (no systemd as PID 1) answers every call with an error.
bool manager_on_bus(sd_bus* bus) {
    BusError error;
    Reply reply;
    // The question goes to the bus daemon itself, which can answer whether or not systemd is
    // there.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error.error, &reply.message,
                           "s", kDestination) < 0)
        return false;
    // sd-bus writes a "b" value as a four-byte int; a C++ bool here would be overrun.
    int owned = 0;
    return sd_bus_message_read(reply.message, "b", &owned) >= 0 && owned != 0;
}

// Starts from the default description and failure settings, with just the configuration filled in.
UnitSettings unit_settings(const ServiceConfig& config) {
    UnitSettings settings;
    settings.config = config;
    return settings;
}

// One unit, addressed in two ways: by unit_ for manager calls and by object_ for property reads.
// load() must succeed before query_status(), and settings_ must be known before a single setting
// can change, because a change rewrites the unit file from the complete settings.
class SystemdService final : public ScmService {
  public:
    SystemdService(BusPtr bus, std::filesystem::path unit_dir, std::string unit, std::string object,
                   std::optional<UnitSettings> settings)
        : bus_(std::move(bus)),
          unit_dir_(std::move(unit_dir)),
          unit_(std::move(unit)),
          object_(std::move(object)),
          settings_(std::move(settings)) {}

    ScmResult<void> change_config(const ServiceConfig& config) override {
        // Known settings keep their description and failure actions and have just the
        // configuration replaced. Without known settings the unit is built from config and
        // defaults; once written, these settings make later single changes possible.
        UnitSettings next = settings_.value_or(unit_settings(config));
        next.config = config;
        return apply_config(std::move(next));
    }

    ScmResult<void> set_description(std::string_view description) override {
        return update([&](UnitSettings& s) { s.description = std::string(description); });
    }

    ScmResult<void> set_delayed_auto_start(bool on) override {
        // Enabled units start at boot; systemd 252 has no later start.
        if (settings_) settings_->delayed_auto_start = on;
        return {};
    }

    ScmResult<void> set_failure_actions(const FailureActions& actions) override {
        return update([&](UnitSettings& s) { s.failure_actions = actions; });
    }

    ScmResult<void> set_failure_actions_on_non_crash(bool on) override {
        return update([&](UnitSettings& s) { s.failure_actions_on_non_crash = on; });
    }

    ScmResult<void> set_sid_type(std::uint32_t) override { return {}; }

    std::expected<void, PrivilegeError> set_required_privileges(std::string_view) override { return {}; }

    // Reads the state from the Unit interface and the pid from the Service interface of the same
    // object. These are two separate bus calls, so a unit that changes in between can give a state
    // and a pid from different moments.
    ScmResult<ServiceStatusProcess> query_status() override {
        BusError error;
        char* state = nullptr;
        if (sd_bus_get_property_string(bus_.get(), kDestination, object_.c_str(), kUnitInterface, "ActiveState",
                                       &error.error, &state) < 0)
            return scm_failure();
        // The property arrives as a malloc'd string that the caller owns: copy it, then free it.
        // The failure return above comes before there is anything to free.
        std::string active(state);
        std::free(state);
        std::uint32_t pid = 0;
        BusError pid_error;
        // The type 'u' makes sd-bus store exactly 32 bits, which is why pid is a uint32_t. systemd
        // reports 0 when the service has no main process.
        if (sd_bus_get_property_trivial(bus_.get(), kDestination, object_.c_str(), kServiceInterface, "MainPID",
                                        &pid_error.error, 'u', &pid) < 0)
            return scm_failure();
        return ServiceStatusProcess{state_of(active), pid};
    }

    ScmResult<void> control_stop() override { return call_job("StopUnit"); }
    ScmResult<void> start() override { return call_job("StartUnit"); }

    // Disables, unlinks, then reloads, in that order: the enablement links go while the unit file
    // is still there, and the reload makes systemd notice that the file is gone. A running service
    // is not stopped here; that is control_stop()'s job.
    ScmResult<void> remove() override {
        {
            BusError error;
            Reply reply;
            // "asb" takes the array length first (1), then that many strings, then the boolean.
            // The final 0 means not runtime-only, so the persistent links are removed.
            if (sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface, "DisableUnitFiles",
                                   &error.error, &reply.message, "asb", 1, unit_.c_str(), 0) < 0)
                return scm_failure();
        }
        const auto path = unit_dir_ / unit_;
        // A file that is already gone counts as removed, so a removal that failed at the reload
        // can be repeated.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return scm_failure();
        return reload();
    }

    // Writes the unit, has systemd read it and, for an automatic start,
    // enables it (WantedBy=multi-user.target).
    ScmResult<void> apply_config(UnitSettings next) {
        if (auto written = write_unit(next); !written) return written;
        // Stored as soon as the file is written and before the reload, so settings_ matches the
        // disk even if a later bus call fails.
        settings_ = std::move(next);
        if (auto reloaded = reload(); !reloaded) return reloaded;
        BusError error;
        Reply reply;
        // Start types other than auto_start take the disable branch, so changing a service from
        // automatic to manual also removes its boot link. Neither branch starts or stops the
        // service.
        const bool automatic = settings_->config.start_type == service_start_type::auto_start;
        // The two booleans after the one-element array are runtime = 0, so the link survives a
        // reboot, and force = 1, so a conflicting link is replaced.
        const int r = automatic ? sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface,
                                                     "EnableUnitFiles", &error.error, &reply.message, "asbb", 1,
                                                     unit_.c_str(), 0, 1)
                                : sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface,
                                                     "DisableUnitFiles", &error.error, &reply.message, "asb", 1,
                                                     unit_.c_str(), 0);
        if (r < 0) return scm_failure();
        return {};
    }

    // Asks systemd for the unit's object path. LoadUnit loads the unit when it is not in memory
    // yet, so this also works for a service that is stopped.
    ScmResult<void> load() {
        BusError error;
        Reply reply;
        if (sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface, "LoadUnit", &error.error,
                               &reply.message, "s", unit_.c_str()) < 0)
            return scm_failure();
        const char* path = nullptr;
        if (sd_bus_message_read(reply.message, "o", &path) < 0) return scm_failure();
        // The path points into the reply, which is released on return; the assignment copies it.
        object_ = path;
        return {};
    }

  private:
    // Applies one change to a copy, writes the complete unit from it and reloads. If the write
    // fails, settings_ still describes the old file; if just the reload fails, it already
    // describes the new one.
    template <class F>
    ScmResult<void> update(F change) {
        // A service opened without a known configuration cannot be
        // rewritten piecemeal (never the case for install, which sets it).
        if (!settings_) return scm_failure();
        UnitSettings next = *settings_;
        change(next);
        if (auto written = write_unit(next); !written) return written;
        settings_ = std::move(next);
        return reload();
    }

    // Turns the settings into unit text and replaces the file. systemd does not see the new text
    // until reload() runs, so callers follow a successful write with one.
    ScmResult<void> write_unit(const UnitSettings& settings) const {
        const std::string text = systemd_unit_text(settings);
        // World-readable like every unit file; only root may write the folder.
        auto written = replace_file_synced(
            unit_dir_, unit_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644);
        if (!written) return scm_failure();
        return {};
    }

    // systemd works from its parsed copy of the unit files; without this call it would go on using
    // the old settings. The empty signature means the method takes no arguments.
    ScmResult<void> reload() const {
        BusError error;
        Reply reply;
        if (sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface, "Reload", &error.error,
                               &reply.message, "") < 0)
            return scm_failure();
        return {};
    }

    // Queues a start or stop job. Success means that systemd accepted the job, not that it has
    // finished; progress shows in query_status() as start_pending or stop_pending. The mode
    // "replace" lets the new job displace a conflicting queued one, such as a stop that follows a
    // pending start.
    ScmResult<void> call_job(const char* method) const {
        BusError error;
        Reply reply;
        if (sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface, method, &error.error,
                               &reply.message, "ss", unit_.c_str(), "replace") < 0)
            return scm_failure();
        return {};
    }

    // Maps ActiveState to a service state. A reloading unit still has its process, so it counts as
    // running; a state not named here falls through to stopped.
    static std::uint32_t state_of(std::string_view active) {
        if (active == "active" || active == "reloading") return service_state::running;
        if (active == "activating") return service_state::start_pending;
        if (active == "deactivating") return service_state::stop_pending;
        return service_state::stopped;  // inactive, failed
    }

    // Shared with the manager and its other services, so a service stays usable after its manager
    // is destroyed. An sd-bus connection is not thread-safe, so its users must not call it
    // concurrently.
    BusPtr bus_;
    std::filesystem::path unit_dir_;
    std::string unit_;
    // Empty until load() succeeds.
    std::string object_;
    // Empty after open_service(), since the existing unit file is not parsed back; filled by
    // apply_config().
    std::optional<UnitSettings> settings_;
};

class SystemdManager final : public ScmManager {
  public:
    SystemdManager(BusPtr bus, std::filesystem::path unit_dir) : bus_(std::move(bus)), unit_dir_(std::move(unit_dir)) {}

    ScmResult<std::unique_ptr<ScmService>> open_service(std::string_view name, std::uint32_t) override {
        const std::string unit = systemd_unit_name(name);
        // Only a unit of our own unit directory is ours to change or remove.
        if (::access((unit_dir_ / unit).c_str(), F_OK) != 0) return scm_failure();
        auto service = std::make_unique<SystemdService>(bus_, unit_dir_, unit, std::string(), std::nullopt);
        if (auto loaded = service->load(); !loaded) return std::unexpected(loaded.error());
        return std::unique_ptr<ScmService>(std::move(service));
    }

    ScmResult<std::unique_ptr<ScmService>> create_service(std::string_view name, const ServiceConfig& config,
                                                          std::uint32_t) override {
        const std::string unit = systemd_unit_name(name);
        auto service = std::make_unique<SystemdService>(bus_, unit_dir_, unit, std::string(), std::nullopt);
        // The file must be written and reloaded before load(), so that systemd loads the new unit.
        // This also fills settings_, so the description and failure actions can be set on the
        // returned service.
        if (auto applied = service->apply_config(unit_settings(config)); !applied)
            return std::unexpected(applied.error());
        if (auto loaded = service->load(); !loaded) return std::unexpected(loaded.error());
        return std::unique_ptr<ScmService>(std::move(service));
    }

  private:
    BusPtr bus_;
    std::filesystem::path unit_dir_;
};

class SystemdServiceManager final : public ServiceManager {
  public:
    explicit SystemdServiceManager(SystemdManagerOptions options) : options_(std::move(options)) {}

    ScmResult<std::unique_ptr<ScmManager>> open(std::uint32_t access) override {
        sd_bus* raw = nullptr;
        int r = 0;
        // With an explicit address the connection is built step by step, each step running only if
        // the one before succeeded; otherwise the system bus is opened.
        if (options_.bus_address) {
            r = sd_bus_new(&raw);
            if (r >= 0) r = sd_bus_set_address(raw, options_.bus_address->c_str());
            // Marks the peer as a message bus, so sd-bus performs the Hello exchange; without it
            // the address would be treated as a direct peer.
            if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
            if (r >= 0) r = sd_bus_start(raw);
        } else {
            r = sd_bus_open_system(&raw);
        }
        // Takes ownership before r is checked, so a half-built connection is released too. A
        // shared_ptr runs its deleter even for null, which sd_bus_flush_close_unref accepts.
        BusPtr bus(raw, [](sd_bus* b) { sd_bus_flush_close_unref(b); });
        if (r < 0 || !manager_on_bus(bus.get()))
            return std::unexpected(std::string(kScmUnreachable));
        // Creating a service needs the right to write the unit directory.
        if ((access & scm_access::create_service) != 0 &&
            ::access(options_.unit_dir.c_str(), W_OK) != 0)
            return scm_failure();
        return std::unique_ptr<ScmManager>(std::make_unique<SystemdManager>(std::move(bus), options_.unit_dir));
    }

  private:
    SystemdManagerOptions options_;
};

}  // namespace

std::unique_ptr<ServiceManager> systemd_service_manager(SystemdManagerOptions options) {
    return std::make_unique<SystemdServiceManager>(std::move(options));
}

}  // namespace zel::platform
