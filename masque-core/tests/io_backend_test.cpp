// The start-up check of the event backend: silent where the backend runs, and a clear reason
// where the kernel refuses io_uring (as a container's seccomp profile does).
#include <gtest/gtest.h>

#include "masque/core/io_backend.hpp"

#if defined(BOOST_ASIO_HAS_IO_URING) && defined(BOOST_ASIO_DISABLE_EPOLL)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#endif

namespace masque::core {
namespace {

TEST(IoBackend, RunsHere) { EXPECT_EQ(io_backend_problem(), std::nullopt); }

#if defined(BOOST_ASIO_HAS_IO_URING) && defined(BOOST_ASIO_DISABLE_EPOLL)
// Runs the check in a child whose io_uring_setup fails with EPERM, and returns what it said.
std::string problem_where_io_uring_is_blocked() {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(2);
    const auto problem = io_backend_problem();
    const std::string text = problem.value_or("no problem reported");
    if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(IoBackend, SaysWhyWhenTheKernelRefusesIoUring) {
  EXPECT_EQ(problem_where_io_uring_is_blocked(),
            "io_uring is not available here (Operation not permitted); this build needs it (build with "
            "-DOLVEX_IO_URING=OFF)");
}
#else
TEST(IoBackend, SaysWhyWhenTheKernelRefusesIoUring) { GTEST_SKIP() << "this build does not use io_uring"; }
#endif

}  // namespace
}  // namespace masque::core
