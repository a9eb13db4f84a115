#include "zel/base/name_lookup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zel/base/os_error.hpp"

extern char** environ;

namespace zel::base {
namespace {

namespace asio = boost::asio;
using Addresses = std::vector<asio::ip::address>;

// One entry for each lookup that may run at once: 0 free, -1 taken without a
// process (not yet started, or being reaped), else the process's id.
std::array<std::atomic<pid_t>, kMaxNameLookups> entries{};

// getent's status when the name is unknown, and when the resolver gave up.
constexpr int kKeyNotFound = 2;
// What getent may write for one name: far more than any answer holds.
constexpr std::size_t kOutputLimit = 1 << 16;
// A resolver that heard nothing gives up no sooner than its shortest retry
// wait (resolv.conf's timeout is at least a second); a server's negative
// answer comes in one round trip.
constexpr auto kResolverShortestWait = std::chrono::seconds(1);

// An entry among the lookups that may run at once, held until the process
// is reaped.
class Slot {
  public:
    static std::optional<Slot> take() {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            pid_t free = 0;
            if (entries[i].compare_exchange_strong(free, -1))
                return Slot(i);
        }
        return std::nullopt;
    }
    Slot(Slot&& other) noexcept : index_(std::exchange(other.index_, kNone)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (index_ != kNone)
            entries[index_].store(0);
    }
    // The process that end_name_lookups may kill; withdrawn before it is
    // reaped, so that a reused id is never killed.
    void publish(pid_t pid) { entries[index_].store(pid); }
    void withdraw() { entries[index_].store(-1); }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    explicit Slot(std::size_t index) : index_(index) {}
    std::size_t index_;
};

// The lookup's process and what it has written so far. Touched on the
// call's executor only; whoever lets go of it last (the call, the read
// loop, or the context's end destroying the loop's handler) reaps the
// process, killing it first if it still runs.
struct Lookup {
    Lookup(const asio::any_io_executor& ex, Slot s) : out(ex), wake(ex), slot(std::move(s)) {}
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        boost::system::error_code ignored;
        out.close(ignored);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            reap();
        }
    }

    // The status, or nothing when the system reaped it for us.
    std::optional<int> reap() {
        slot.withdraw();
        int status = 0;
        pid_t got = -1;
        do
            got = ::waitpid(pid, &status, 0);
        while (got < 0 && errno == EINTR);
        pid = -1;
        if (got < 0)
            return std::nullopt;
        return status;
    }

    pid_t pid = -1;
    asio::posix::stream_descriptor out;
    asio::steady_timer wake;
    Slot slot;
    std::array<char, 4096> chunk{};
    std::string text;
    bool ended = false;  // the process has closed its output and been reaped
    bool too_long = false;
    std::optional<int> status;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};  // from the start to the reap
};

void read_more(std::shared_ptr<Lookup> lookup) {
    auto& out = lookup->out;
    const auto buffer = asio::buffer(lookup->chunk);
    const auto executor = out.get_executor();
    out.async_read_some(
        buffer, asio::bind_executor(
                    executor, [lookup = std::move(lookup)](const boost::system::error_code& ec,
                                                           std::size_t n) mutable {
                        if (!ec && n > 0) {
                            if (lookup->text.size() + n > kOutputLimit) {
                                lookup->too_long = true;
                            } else {
                                lookup->text.append(lookup->chunk.data(), n);
                                read_more(std::move(lookup));
                                return;
                            }
                        }
                        // End of the output (or the call closed it): the process is
                        // done or killed.
                        boost::system::error_code ignored;
                        lookup->out.close(ignored);
                        if (lookup->pid > 0) {
                            if (lookup->too_long || ec == asio::error::operation_aborted)
                                ::kill(lookup->pid, SIGKILL);
                            lookup->status = lookup->reap();
                        }
                        lookup->took = std::chrono::steady_clock::now() - lookup->started;
                        lookup->ended = true;
                        lookup->wake.cancel();
                    }));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The first word of each line is an address (one line for each socket type
// the resolver offers it with).
Addresses parse_output(std::string_view text) {
    Addresses out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto word_end = line.find_first_of(" \t");
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(std::string(line.substr(0, word_end)), ec);
        if (!ec && std::find(out.begin(), out.end(), address) == out.end())
            out.push_back(address);
    }
    return out;
}

struct SpawnParts {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_made = false;
    bool attr_made = false;
    ~SpawnParts() {
        if (actions_made)
            posix_spawn_file_actions_destroy(&actions);
        if (attr_made)
            posix_spawnattr_destroy(&attr);
    }
};

// getent with its output on `write_end`, nothing else of ours open, every
// signal at its default and none blocked.
std::expected<pid_t, int> spawn_getent(const std::string& host, int write_end) {
    SpawnParts parts;
    if (int e = posix_spawn_file_actions_init(&parts.actions); e != 0)
        return std::unexpected(e);
    parts.actions_made = true;
    if (int e = posix_spawnattr_init(&parts.attr); e != 0)
        return std::unexpected(e);
    parts.attr_made = true;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int e = posix_spawnattr_setsigmask(&parts.attr, &none);
    if (e == 0)
        e = posix_spawnattr_setsigdefault(&parts.attr, &all);
    if (e == 0)
        e = posix_spawnattr_setflags(&parts.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (e == 0)
        e = posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
    if (e == 0)
        e = posix_spawn_file_actions_adddup2(&parts.actions, write_end, 1);
    if (e == 0)
        e = posix_spawn_file_actions_addopen(&parts.actions, 2, "/dev/null", O_WRONLY, 0);
    if (e == 0)
        e = posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
    if (e != 0)
        return std::unexpected(e);
    // "--": a name that starts with a dash is a name, not an option. No
    // IDN conversion: the name is looked up as written.
    std::string program = "getent";
    std::string no_idn = "--no-idn";
    std::string database = "ahosts";
    std::string end_of_options = "--";
    std::string key = host;
    char* argv[] = {program.data(),        no_idn.data(), database.data(),
                    end_of_options.data(), key.data(),    nullptr};
    pid_t pid = -1;
    for (const char* path : {"/usr/bin/getent", "/bin/getent"}) {
        e = posix_spawn(&pid, path, &parts.actions, &parts.attr, argv, environ);
        if (e != ENOENT)
            break;
    }
    if (e != 0)
        return std::unexpected(e);
    return pid;
}

NameLookupError failed(std::string text) {
    return {NameLookupErrorKind::Failed, std::move(text)};
}

}  // namespace

std::string to_text(const NameLookupError& error) {
    return error.text;
}

std::optional<Addresses> known_addresses(std::string_view host) {
    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(bare), ec);
    if (!ec)
        return Addresses{address};
    std::string_view name = host;
    if (name.ends_with('.'))
        name.remove_suffix(1);
    if (equal_ignoring_case(name, "localhost"))
        return Addresses{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
    return std::nullopt;
}

asio::awaitable<std::expected<Addresses, NameLookupError>> lookup_name(
    std::string host, std::chrono::steady_clock::time_point deadline) {
    if (auto known = known_addresses(host))
        co_return std::move(*known);
    // The name goes to the process as one argument; a NUL would cut it.
    if (host.find('\0') != std::string::npos)
        co_return std::unexpected(
            NameLookupError{NameLookupErrorKind::NotFound, "nome não encontrado"});
    auto slot = Slot::take();
    if (!slot)
        co_return std::unexpected(failed("resoluções de nome demais em curso"));

    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        co_return std::unexpected(failed(fmt::format("pipe: {}", os_error_text(errno))));
    auto executor = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(executor, std::move(*slot));
    boost::system::error_code assigned;
    lookup->out.assign(ends[0], assigned);
    if (assigned) {
        ::close(ends[0]);
        ::close(ends[1]);
        co_return std::unexpected(failed(fmt::format("pipe: {}", assigned.message())));
    }
    auto spawned = spawn_getent(host, ends[1]);
    ::close(ends[1]);
    if (!spawned)
        co_return std::unexpected(
            failed(fmt::format("getent: {}", os_error_text(spawned.error()))));
    lookup->pid = *spawned;
    lookup->slot.publish(*spawned);
    read_more(lookup);
    // However the call leaves (its limit, its cancel, a cancel that came
    // before the wait and throws at it, its frame destroyed), the process
    // ends with it; the read loop reaps it once its output closes, and
    // drops whatever it wrote.
    struct EndUnlessDone {
        Lookup& lookup;
        ~EndUnlessDone() {
            if (!lookup.ended && lookup.pid > 0)
                ::kill(lookup.pid, SIGKILL);
        }
    } end_unless_done{*lookup};

    lookup->wake.expires_at(deadline);
    auto [ec] = co_await lookup->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!lookup->ended) {
        if (ec == asio::error::operation_aborted)
            co_return std::unexpected(
                NameLookupError{NameLookupErrorKind::Cancelled, "resolução de nome cancelada"});
        co_return std::unexpected(NameLookupError{NameLookupErrorKind::Timeout, "tempo esgotado"});
    }
    if (lookup->too_long)
        co_return std::unexpected(failed("resposta do resolvedor acima do limite"));
    auto addresses = parse_output(lookup->text);
    const auto& status = lookup->status;
    const bool clean = !status || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    if (clean && !addresses.empty())
        co_return addresses;
    if (!status || (WIFEXITED(*status) && WEXITSTATUS(*status) == kKeyNotFound) ||
        (clean && addresses.empty())) {
        // getent says the same for a name the server does not know and for
        // a server that never answered; only the time tells them apart.
        if (lookup->took < kResolverShortestWait)
            co_return std::unexpected(
                NameLookupError{NameLookupErrorKind::NotFound, "nome não encontrado"});
        const auto tenths =
            std::chrono::duration_cast<std::chrono::milliseconds>(lookup->took).count() / 100;
        co_return std::unexpected(NameLookupError{
            NameLookupErrorKind::NotFound,
            fmt::format("sem resposta do servidor de nomes em {},{} s, ou nome desconhecido",
                        tenths / 10, tenths % 10)});
    }
    co_return std::unexpected(
        failed(WIFEXITED(*status)
                   ? fmt::format("falha na resolução de nome (getent {})", WEXITSTATUS(*status))
                   : std::string("falha na resolução de nome (getent interrompido)")));
}

std::size_t name_lookups_running() {
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](const std::atomic<pid_t>& e) { return e.load() != 0; }));
}

void end_name_lookups() noexcept {
    for (auto& entry : entries)
        if (const pid_t pid = entry.load(); pid > 0)
            ::kill(pid, SIGKILL);
}

}  // namespace zel::base
