#include "tests/support/core_ports_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vedovozi::test {

void lockCorePorts() {
  static int held = -1;
  if (held >= 0) return;
  // Read-only is enough for flock(), and works on a file another user created.
  const int fd = ::open(kCorePortsLockPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    throw std::runtime_error(std::string("core ports: cannot open ") + kCorePortsLockPath + ": " +
                             std::strerror(errno));
  ::fchmod(fd, 0666);  // past the umask, so every user on the machine can share it (fails if not ours)

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      const int err = errno;
      ::close(fd);
      throw std::runtime_error(std::string("core ports: cannot lock ") + kCorePortsLockPath + ": " +
                               std::strerror(err));
    }
    std::fprintf(stderr,
                 "core ports: waiting for %s (another test run, benchmark or checkout on this machine "
                 "holds the ports 10808, 10809 and 15490)...\n",
                 kCorePortsLockPath);
    std::fflush(stderr);
    const auto start = std::chrono::steady_clock::now();
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      throw std::runtime_error(std::string("core ports: cannot lock ") + kCorePortsLockPath + ": " +
                               std::strerror(err));
    }
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "core ports: lock taken after waiting %.1f s\n", waited);
    std::fflush(stderr);
  }
  held = fd;  // kept open until the process ends; the kernel releases it then
}

}  // namespace vedovozi::test
