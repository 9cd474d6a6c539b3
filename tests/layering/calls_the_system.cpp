// A stand-in core that breaks the rule, so that the symbol check is seen to
// catch it: a direct system call and a util clock wrapper.
#include <sys/socket.h>

#include "util/sys/clock.hpp"

namespace nimbulink::test {

long calls_the_system(int fd, const void* data, unsigned long n) {
  return ::sendto(fd, data, n, 0, nullptr, 0) +
         static_cast<long>(util::mono_now().time_since_epoch().count());
}

}  // namespace nimbulink::test
