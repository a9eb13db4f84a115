#pragma once
// systemd as the service manager's tests meet it: a private message bus
// (dbus-daemon, started and killed by the test) and, on it, a stand-in for
// systemd's manager object and the unit's state, served with sd-bus on a
// thread of its own. It records every call, reads the unit file on each
// Reload as systemd would, and fails the calls the test names.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zel::winsvc::testing {

class PrivateBus {
  public:
    PrivateBus();  // address() is empty when dbus-daemon could not start
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

class FakeSystemd {
  public:
    // Serves on `bus_address`; the unit files are read from `unit_dir`.
    FakeSystemd(std::string bus_address, std::filesystem::path unit_dir);
    ~FakeSystemd();
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    bool serving() const { return serving_; }

    // "LoadUnit KestoHost.service", "Reload", "EnableUnitFiles KestoHost.service 0 1", ...
    std::vector<std::string> calls() const;
    // The unit file's text at each Reload (empty when there was none).
    std::vector<std::string> reloaded_texts() const;
    // The n-th call (from 1) of `method` fails; 0: every one.
    void fail(const std::string& method, int nth = 0);
    void set_active_state(std::string state);
    std::string active_state() const;
    // Status reads after a StopUnit before the unit reads "inactive"; none: never.
    void set_reads_until_stopped(std::optional<int> reads);

    // The sd-bus handlers; public for the C callbacks only.
    struct Handlers;

  private:
    friend struct Handlers;
    bool failing(const std::string& method);  // counts the call; lock held

    std::string address_;
    std::filesystem::path unit_dir_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> reloaded_;
    std::map<std::string, int> fail_at_;
    std::map<std::string, int> counts_;
    std::string active_state_ = "inactive";
    std::optional<int> reads_until_stopped_ = 0;
    bool stopping_ = false;
    bool serving_ = false;
    int wake_fd_ = -1;
    std::jthread thread_;
};

}  // namespace zel::winsvc::testing
