#include "fake_systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

extern char** environ;

namespace zel::winsvc::testing {
namespace {

constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/KestoHost_2eservice";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

PrivateBus::PrivateBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
    const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        pid_ = -1;
        ::close(out[0]);
        return;
    }
    // The address is the first line; the daemon serves once it is written.
    std::string line;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 30000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    address_ = line;
}

PrivateBus::~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

struct FakeSystemd::Handlers {
    static FakeSystemd& self(void* userdata) { return *static_cast<FakeSystemd*>(userdata); }

    static int refuse(sd_bus_error* error) {
        return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "negado pelo teste");
    }

    static int load_unit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        const char* name = nullptr;
        if (const int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
        auto& s = self(userdata);
        {
            std::lock_guard lock(s.mutex_);
            s.calls_.push_back(std::string("LoadUnit ") + name);
            if (s.failing("LoadUnit")) return refuse(error);
        }
        return sd_bus_reply_method_return(m, "o", kUnitPath);
    }

    static int reload(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto& s = self(userdata);
        {
            std::lock_guard lock(s.mutex_);
            s.calls_.push_back("Reload");
            if (s.failing("Reload")) return refuse(error);
            s.reloaded_.push_back(read_text(s.unit_dir_ / "KestoHost.service"));
        }
        return sd_bus_reply_method_return(m, "");
    }

    static int unit_files(sd_bus_message* m, void* userdata, sd_bus_error* error, bool enable) {
        char** names = nullptr;
        if (const int r = sd_bus_message_read_strv(m, &names); r < 0) return r;
        std::string call = enable ? "EnableUnitFiles" : "DisableUnitFiles";
        const std::string method = call;
        for (char** n = names; n && *n; ++n) {
            call += std::string(" ") + *n;
            std::free(*n);
        }
        std::free(names);
        int runtime = 0, force = 0;
        const int r = enable ? sd_bus_message_read(m, "bb", &runtime, &force) : sd_bus_message_read(m, "b", &runtime);
        if (r < 0) return r;
        call += " " + std::to_string(runtime);
        if (enable) call += " " + std::to_string(force);
        auto& s = self(userdata);
        {
            std::lock_guard lock(s.mutex_);
            s.calls_.push_back(call);
            if (s.failing(method)) return refuse(error);
        }
        return enable ? sd_bus_reply_method_return(m, "ba(sss)", 1, 0) : sd_bus_reply_method_return(m, "a(sss)", 0);
    }
    static int enable(sd_bus_message* m, void* u, sd_bus_error* e) { return unit_files(m, u, e, true); }
    static int disable(sd_bus_message* m, void* u, sd_bus_error* e) { return unit_files(m, u, e, false); }

    static int job(sd_bus_message* m, void* userdata, sd_bus_error* error, bool start) {
        const char* name = nullptr;
        const char* mode = nullptr;
        if (const int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0) return r;
        const std::string method = start ? "StartUnit" : "StopUnit";
        auto& s = self(userdata);
        {
            std::lock_guard lock(s.mutex_);
            s.calls_.push_back(method + " " + name + " " + mode);
            if (s.failing(method)) return refuse(error);
            if (start) {
                s.active_state_ = "active";
            } else if (s.active_state_ != "inactive") {
                s.active_state_ = "deactivating";
                s.stopping_ = true;
            }
        }
        return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
    }
    static int start_unit(sd_bus_message* m, void* u, sd_bus_error* e) { return job(m, u, e, true); }
    static int stop_unit(sd_bus_message* m, void* u, sd_bus_error* e) { return job(m, u, e, false); }

    static int active_state(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                            sd_bus_error* error) {
        auto& s = self(userdata);
        std::string state;
        {
            std::lock_guard lock(s.mutex_);
            s.calls_.push_back("Get ActiveState");
            if (s.failing("ActiveState")) return refuse(error);
            if (s.stopping_ && s.reads_until_stopped_ && (*s.reads_until_stopped_)-- <= 0) {
                s.active_state_ = "inactive";
                s.stopping_ = false;
            }
            state = s.active_state_;
        }
        return sd_bus_message_append(reply, "s", state.c_str());
    }

    static int main_pid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
        auto& s = self(userdata);
        std::uint32_t pid = 0;
        {
            std::lock_guard lock(s.mutex_);
            pid = s.active_state_ == "inactive" ? 0 : 4242;
        }
        return sd_bus_message_append(reply, "u", pid);
    }
};

namespace {

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", FakeSystemd::Handlers::load_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", FakeSystemd::Handlers::reload, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", FakeSystemd::Handlers::enable, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", FakeSystemd::Handlers::disable, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", FakeSystemd::Handlers::start_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", FakeSystemd::Handlers::stop_unit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveState", "s", FakeSystemd::Handlers::active_state, 0, 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("MainPID", "u", FakeSystemd::Handlers::main_pid, 0, 0),
    SD_BUS_VTABLE_END};

}  // namespace

FakeSystemd::FakeSystemd(std::string bus_address, std::filesystem::path unit_dir)
    : address_(std::move(bus_address)), unit_dir_(std::move(unit_dir)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::jthread([this, ready = std::move(ready)](std::stop_token stop) mutable {
        sd_bus* bus = nullptr;
        bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
                  sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                  sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                                           "org.freedesktop.systemd1.Manager", kManagerVtable, this) >= 0 &&
                  sd_bus_add_object_vtable(bus, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit", kUnitVtable,
                                           this) >= 0 &&
                  sd_bus_add_object_vtable(bus, nullptr, kUnitPath, "org.freedesktop.systemd1.Service",
                                           kServiceVtable, this) >= 0 &&
                  // A stand-in that the test replaces may not have let go of the name yet.
                  sd_bus_request_name(bus, "org.freedesktop.systemd1",
                                      SD_BUS_NAME_REPLACE_EXISTING | SD_BUS_NAME_ALLOW_REPLACEMENT) >= 0;
        ready.set_value(ok);
        while (ok && !stop.stop_requested()) {
            int r = 0;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (r < 0) break;
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                             {wake_fd_, POLLIN, 0}};
            (void)::poll(fds, 2, -1);
        }
        sd_bus_flush_close_unref(bus);
    });
    serving_ = started.get();
}

FakeSystemd::~FakeSystemd() {
    thread_.request_stop();
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
}

bool FakeSystemd::failing(const std::string& method) {
    const int n = ++counts_[method];
    const auto it = fail_at_.find(method);
    return it != fail_at_.end() && (it->second == 0 || it->second == n);
}

std::vector<std::string> FakeSystemd::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
std::vector<std::string> FakeSystemd::reloaded_texts() const {
    std::lock_guard lock(mutex_);
    return reloaded_;
}
void FakeSystemd::fail(const std::string& method, int nth) {
    std::lock_guard lock(mutex_);
    fail_at_[method] = nth;
}
void FakeSystemd::set_active_state(std::string state) {
    std::lock_guard lock(mutex_);
    active_state_ = std::move(state);
}
std::string FakeSystemd::active_state() const {
    std::lock_guard lock(mutex_);
    return active_state_;
}
void FakeSystemd::set_reads_until_stopped(std::optional<int> reads) {
    std::lock_guard lock(mutex_);
    reads_until_stopped_ = reads;
}

}  // namespace zel::winsvc::testing
