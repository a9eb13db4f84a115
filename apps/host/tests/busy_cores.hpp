#pragma once
// Two busy loops per core the test may run on, for as long as the object
// lives: the load under which a chain of work that hops threads shows its
// races. Each loop is a child process with the test's own affinity, killed
// and reaped by the destructor, so the load never leaves the test's cores.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kesto::host::test {

class BusyCores {
  public:
    explicit BusyCores(int per_core = 2) {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        for (int i = 0; i < per_core * cores; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // A test killed before its destructor takes its loops along.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() == 1)
                    ::_exit(0);
                volatile unsigned long spins = 0;
                for (;;)
                    spins = spins + 1;
            }
            if (pid > 0)
                loops_.push_back(pid);
        }
    }
    ~BusyCores() {
        for (const pid_t pid : loops_)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : loops_)
            ::waitpid(pid, nullptr, 0);
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;
    std::size_t loops() const { return loops_.size(); }

  private:
    std::vector<pid_t> loops_;
};

}  // namespace kesto::host::test
