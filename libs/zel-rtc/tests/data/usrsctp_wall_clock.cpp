// While our association still runs on the shared usrsctp library, its wall
// clock must follow the tests' virtual clock as the peer's does: this
// binary's gettimeofday, which the library finds before libc's, is that
// clock. Nothing else in the binary reads gettimeofday.

#include <sys/time.h>

#include "usrsctp_peer.hpp"

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
    zel::rtc::test::usrsctp_wall_clock(tv);
    return 0;
}
