/*
 * Starts short-lived X servers for tests, Xvfb or Xorg with its dummy driver, runs programs on
 * them and draws on their root window through xcb. XServer::start repeats start_once, which spawns
 * the server, reads the display number it picked from a pipe and looks for its socket. The
 * resulting XServer owns the process and its temporary directory until it is destroyed. Its spawn
 * and run hand the display to other programs, while XClient connects by display name. Servers and
 * spawned programs are both ended by stop_child, which clears the pid so that a later stop does
 * nothing.
 */
#include "x_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "peer_checks.hpp"

extern char** environ;

namespace zel::testsupport {
namespace {

// The virtual screen sets the size Xorg starts with. At 4 bytes a pixel, 3840 x 2160 takes
// 33,177,600 bytes, about 32,400 KiB, well within the 256,000 of VideoRam.
constexpr const char* dummy_conf = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "m"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "s"
  Device "dummy"
  Monitor "m"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 2160
  EndSubSection
EndSection
)";

// Waits for the process to end within `timeout`; true when it did.
bool wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    // A pidfd turns readable when its process ends, so poll sleeps until then or until the
    // timeout. Without one there is no wait, just the single check below.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(timeout.count()));
        ::close(fd);
    }
    int status = 0;
    // WNOHANG keeps this from blocking past the timeout. A true result also means the process was
    // reaped, so its pid must not be used again.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Keeps the last 1500 bytes, where a failing server's final messages are: of 2000 bytes, those
// from 500 on. A missing file gives an empty string.
std::string tail_of(const std::string& path) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 1500 ? all.substr(all.size() - 1500) : all;
}

// SIGTERM, then SIGKILL after 10 s; reaped either way.
void stop_child(pid_t& pid) {
    // kill with 0 or a negative number would signal a whole process group. This also makes a
    // second stop do nothing.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, std::chrono::seconds(10))) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // Once reaped, the number may be given to another process, so it is forgotten.
    pid = 0;
}

// posix_spawnp takes mutable, null-terminated arrays; this owns the strings
// behind them for the call.
class CStrings {
  public:
    explicit CStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
        // The pointers are taken only after the strings have reached their final place: a short
        // string keeps its characters inside the object, and moving it would leave its pointer
        // behind.
        for (auto& s : strings_)
            ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    // A copy's pointers would still lead into the strings of the object it was copied from.
    CStrings(const CStrings&) = delete;
    CStrings& operator=(const CStrings&) = delete;
    char* const* get() const { return ptrs_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> ptrs_;
};

// What the kernel shows of a process: its state letter and the CPU time it
// has had, so that a server that never came up tells a starved one (state
// R, little CPU) from a stuck or busy one.
std::string process_state(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one.
    const auto close = all.rfind(')');
    if (close == std::string::npos)
        return "sem /proc";
    std::vector<std::string> fields;
    // Skips the ") " to the state letter, the third field of the line. fields[0] is thus field 3,
    // and fields[11] and fields[12] are fields 14 and 15, user and system time in clock ticks.
    std::size_t at = close + 2;
    while (at < all.size() && fields.size() < 13) {
        const auto space = all.find(' ', at);
        fields.push_back(all.substr(at, space - at));
        at = space == std::string::npos ? all.size() : space + 1;
    }
    if (fields.size() < 13)
        return "sem /proc";
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // With 100 ticks a second, 250 user and 50 system ticks make 3.00 s.
    const double cpu = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    return fmt::format("estado {}, {:.2f} s de CPU", fields[0], cpu);
}

}  // namespace

// Names the first thing the chosen kind lacks, or gives nullopt when all that is checked here is
// present. Xorg needs its dummy driver besides the program.
std::optional<std::string> missing_x_server(XServer::Kind kind) {
    if (kind == XServer::Kind::Xvfb)
        return test::missing_program("Xvfb");
    if (auto xorg = test::missing_program("Xorg"))
        return xorg;
    if (!std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
        return std::string("Xorg's dummy video driver (xserver-xorg-video-dummy)");
    return std::nullopt;
}

std::expected<std::unique_ptr<XServer>, std::string> XServer::start(Options o) {
    // A server that is stopping frees its display number before it unlinks
    // its socket: a new server given that number may lose its socket to it.
    // And on a loaded machine a server can be left without CPU for a minute,
    // or hang at its start. Either start is tried again.
    std::string failures;
    for (int attempt = 1;; ++attempt) {
        auto server = start_once(o);
        if (server)
            return server;
        // The two phrases are those of start_once's own messages; rewording them there would end
        // the retries. Other failures, such as a program that cannot be spawned, are final.
        const bool again = server.error().find("sem o socket") != std::string::npos ||
                           server.error().find("não ficou pronto") != std::string::npos;
        // Each failed attempt is kept, so the final error tells them all; a later success drops
        // them.
        failures +=
            fmt::format("tentativa {} de {}: {}\n", attempt, start_attempts, server.error());
        if (!again || attempt == start_attempts)
            return std::unexpected(failures);
    }
}

std::expected<std::unique_ptr<XServer>, std::string> XServer::start_once(const Options& o) {
    const bool xorg = o.kind == Kind::XorgDummy;
    const char* program = xorg ? "Xorg" : "Xvfb";
    char tmpl[] = "/tmp/zel-x-XXXXXX";
    if (!::mkdtemp(tmpl))
        return std::unexpected(fmt::format("{}: mkdtemp: {}", program, std::strerror(errno)));
    const std::string dir = tmpl;

    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the server, which gets just the copy
    // made as descriptor 3.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("{}: pipe: {}", program, std::strerror(errno)));
    // With -displayfd the server picks a free display itself and writes its number to descriptor
    // 3, so servers running at once need no agreed numbers. -noreset keeps it from resetting when
    // its last client leaves.
    std::vector<std::string> args = {program, "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    // Width and height count for Xvfb only; Xorg takes its screen from dummy_conf.
    if (xorg) {
        std::filesystem::create_directory(dir + "/conf.d");
        std::ofstream(dir + "/dummy.conf") << dummy_conf;
        args.insert(args.end(), {"-config", dir + "/dummy.conf", "-configdir", dir + "/conf.d",
                                 "-logfile", dir + "/server.log"});
    } else {
        args.insert(args.end(), {"-screen", "0", fmt::format("{}x{}x24", o.width, o.height)});
    }
    args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    const std::string out = dir + "/stderr.log";
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // These pointers lead into args, which must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // posix_spawnp returns the error number instead of setting errno. No XServer exists yet to
    // clean up, so the pipe and the directory are released by hand.
    if (rc != 0) {
        ::close(fds[0]);
        std::filesystem::remove_all(dir);
        return std::unexpected(
            fmt::format("{} não pôde ser iniciado: {}", program, std::strerror(rc)));
    }

    // The server writes its display number once it accepts clients.
    std::string number;
    // One deadline covers all the reads, so a number that arrives in pieces does not extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + ready_limit;
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // The parent's copy of the write end is closed by now, so a server that dies ends the pipe
        // and the loop stops without waiting out the limit.
        if (n <= 0)
            break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // From here the XServer owns the process and the directory, and the failing returns below
    // clean up through it. Having read "12" and a newline, the display is ":12".
    auto server =
        std::unique_ptr<XServer>(new XServer(pid, ":" + number.substr(0, number.find('\n')), dir));
    if (number.find('\n') == std::string::npos) {
        // State and logs are read before stop: reaping takes the /proc entry away, and the
        // destructor removes the logs.
        const std::string state = process_state(pid);
        // Xorg writes a log of its own besides its standard error; Xvfb only the latter.
        const std::string log = (xorg ? tail_of(dir + "/server.log") : std::string()) + tail_of(out);
        server->stop();
        return std::unexpected(fmt::format("{} não ficou pronto em {} s ({}):\n{}", program,
                                           ready_limit.count(), state, log));
    }
    struct stat st {};
    // Drops the colon: display ":12" has its socket at /tmp/.X11-unix/X12.
    const std::string socket = "/tmp/.X11-unix/X" + server->display_.substr(1);
    if (::stat(socket.c_str(), &st) != 0) {
        server->stop();
        return std::unexpected(fmt::format("{}: sem o socket {}", program, socket));
    }
    return server;
}

void XServer::stop() {
    stop_child(pid_);
}

XServer::~XServer() {
    // The server goes first, as it may still be writing its logs in the directory. The error_code
    // form below keeps a failed removal from throwing out of the destructor.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void XProgram::stop() {
    stop_child(pid_);
}

// Starts a program and returns without waiting; the XProgram holds its pid. args must name at
// least the program. It sees just these three variables, and with HOME in the server's directory,
// what it writes there goes when the server does.
std::expected<XProgram, std::string> XServer::spawn(const std::vector<std::string>& args) const {
    const CStrings env({"DISPLAY=" + display_, "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + dir_});
    const CStrings argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv.get()[0], &actions, nullptr, argv.get(), env.get());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::unexpected(fmt::format("{}: {}", args.at(0), std::strerror(rc)));
    return XProgram(pid);
}

// Waits for the program to end and gives its exit status, or -1 if it could not be started or was
// ended by a signal. Its output goes where the caller's does.
int XServer::run(const std::vector<std::string>& args) const {
    const CStrings env({"DISPLAY=" + display_, "PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    const CStrings argv(args);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv.get()[0], nullptr, nullptr, argv.get(), env.get()) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<XClient, std::string> XClient::connect(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    // xcb_connect gives a connection object even when it fails, so the error has to be asked for
    // and the object still released.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::unexpected("sem conexão com " + display);
    }
    // The first screen's data lies inside the connection's setup, so it lasts only as long as the
    // connection.
    return XClient(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data);
}

XClient::~XClient() {
    if (c_)
        xcb_disconnect(c_);
}

void XClient::set_resources(std::string_view text) {
    // Replaces the whole property, dropping earlier resources. The request is merely queued;
    // sync() makes sure the server has handled it.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
}

// The server handles a client's requests in order, so once this reply is here all earlier ones are
// done. The reply itself is of no interest and is freed.
void XClient::sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// Expects w * h pixels of 4 bytes, top row first, with no padding between rows; w must not be 0,
// as the row size is a divisor below.
void XClient::put_bgrx(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                       const std::uint8_t* pixels) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, root(), 0, nullptr);
    const std::size_t row = std::size_t{4} * w;
    // The limit comes in units of 4 bytes; 64 bytes are left for the request's header. With a
    // limit of 65535 units that is 262,076 bytes, or 34 rows of 1920 pixels, so 1080 rows go out
    // as 31 bands of 34 and one of 26.
    const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(c_)} * 4 - 64;
    const std::uint16_t band = static_cast<std::uint16_t>(
        std::max<std::size_t>(1, std::min<std::size_t>(h, max_bytes / row)));
    for (std::uint16_t top = 0; top < h; top = static_cast<std::uint16_t>(top + band)) {
        const auto rows = static_cast<std::uint16_t>(std::min<int>(band, h - top));
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), gc, w, rows, x,
                      static_cast<std::int16_t>(y + top), 0, screen_->root_depth,
                      static_cast<std::uint32_t>(row * rows), pixels + row * top);
    }
    xcb_free_gc(c_, gc);
    sync();
}

void XClient::fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                   std::uint32_t rgb) {
    // The colour is used as the raw pixel value, with no colour lookup. As in put_bgrx, the
    // closing sync means the server has drawn it before this returns.
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb};
    xcb_create_gc(c_, gc, root(), XCB_GC_FOREGROUND, values);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, root(), gc, 1, &r);
    xcb_free_gc(c_, gc);
    sync();
}

std::string xset_keyboard_control(const std::string& display) {
    std::string all;
    if (FILE* p = ::popen(fmt::format("DISPLAY={} xset q", display).c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            all += buf;
        ::pclose(p);
    }
    const auto from = all.find("Keyboard Control:");
    const auto to = all.find("Pointer Control:");
    // Without both headings there is nothing to cut by, so whatever xset printed is returned,
    // possibly nothing. Otherwise the text runs from the first heading up to, but not including,
    // the second.
    if (from == std::string::npos || to == std::string::npos)
        return all;
    return all.substr(from, to - from);
}

}  // namespace zel::testsupport
