// The headless tray: no window. Signals stand in for the clicks (SIGINT/SIGTERM for "Выход",
// SIGHUP for "Перезапустить подключение", SIGUSR1 for "Открыть Olvex"), and what the tray
// would show is written to stderr.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log.hpp"
#include "platform/platform.hpp"

namespace olvex::platform {

namespace {

// The signals the tray thread takes; blocked in every thread of the program.
sigset_t tray_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD}) sigaddset(&set, s);
  return set;
}

// The "window": a queue of posted messages and the descriptor that wakes the tray thread.
struct Mailbox {
  std::atomic<bool> up{false};
  std::mutex mu;
  std::deque<TrayMessage> queue;
  int wake_fd = -1;  // never closed: a late post must not hit a reused descriptor
};

Mailbox& mailbox() {
  static auto* m = new Mailbox;  // used by other threads until the process ends
  return *m;
}

void print_line(std::string_view text) {
  const auto line = fmt::format("{}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

class StderrDisplay final : public TrayDisplay {
 public:
  void show_status(bool, std::string_view tooltip) override { print_line(tooltip); }
  void show_balloon(std::string_view title, std::string_view text) override {
    print_line(fmt::format("{}: {}", title, text));
  }
  void show_error_box(std::string_view text) override { print_line(fmt::format("Olvex: {}", text)); }
  unsigned show_menu(std::span<const MenuItem>) override { return 0; }
};

void on_signal(int signo, TrayEvents& events) {
  switch (signo) {
    case SIGINT:
    case SIGTERM:
      events.send(TrayCommand::Exit);
      break;
    case SIGHUP:
      events.send(TrayCommand::Restart);
      break;
    case SIGUSR1:
      events.send(TrayCommand::OpenClient);
      break;
    case SIGCHLD:
      // Clients and xdg-open are not waited for; collect them so none stays a zombie.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      break;
    default:
      break;
  }
}

// Handles the queued messages; false once the tray has been closed.
bool drain(TrayEvents& events, TrayDisplay& display) {
  auto& mb = mailbox();
  for (;;) {
    TrayMessage m;
    {
      std::lock_guard lk(mb.mu);
      if (mb.queue.empty()) return true;
      m = mb.queue.front();
      mb.queue.pop_front();
    }
    if (m == TrayMessage::Close) {
      mb.up = false;
      events.send(TrayCommand::Exit);
      return false;
    }
    events.on_message(m, display);
  }
}

}  // namespace

Expected<void> start_tray_thread(std::function<void()> entry) {
  // Blocked here, before any other thread exists, so that every later thread inherits the
  // mask and only the tray thread receives these signals.
  const sigset_t set = tray_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread([entry = std::move(entry)] {
      pthread_setname_np(pthread_self(), "olvex-tray");
      entry();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(Error::os(e.code()));
  }
  return {};
}

void run_tray(TrayEvents& events) {
  const sigset_t set = tray_signals();
  const int sig_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (sig_fd < 0 || wake_fd < 0) {
    tray_log().error("трей: signalfd/eventfd: {}", Error::os(std::error_code(errno, std::system_category())));
    return;
  }
  auto& mb = mailbox();
  mb.wake_fd = wake_fd;
  mb.up = true;
  events.on_ready(0);

  StderrDisplay display;
  pollfd fds[2] = {{sig_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        on_signal(static_cast<int>(info.ssi_signo), events);
      }
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
      if (!drain(events, display)) break;
    }
  }
  mb.up = false;
  ::close(sig_fd);
}

bool tray_exists() { return mailbox().up.load(); }

bool post_tray_message(TrayMessage message) {
  auto& mb = mailbox();
  if (!mb.up) return false;
  {
    std::lock_guard lk(mb.mu);
    mb.queue.push_back(message);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(mb.wake_fd, &one, sizeof one);
  return true;
}

}  // namespace olvex::platform
