// Network changes from rtnetlink and resume from systemd-logind, each on a thread of its own.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"

namespace olvex::platform {

namespace {

Error errno_error(int err) { return Error::os(std::error_code(err, std::system_category())); }

// Whether a netlink datagram holds a link or address change.
bool holds_change(const char* buf, std::size_t len) {
  // One datagram can carry several messages. NLMSG_NEXT also lowers len by the aligned size of the
  // message it steps over, so NLMSG_OK ends the walk at the end of the data or at a cut-off
  // header.
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
        return true;
      default:
        break;
    }
  }
  return false;
}

void netlink_loop(int fd, const std::function<void()>& on_change) {
  // The alignment lets holds_change read the bytes as nlmsghdr in place.
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {  // events were lost: something changed
      on_change();
      continue;
    }
    if (n <= 0) return;
    if (holds_change(buf, static_cast<std::size_t>(n))) on_change();
  }
}

int on_prepare_for_sleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // sd-bus stores a "b" value in an int, so a C++ bool would be too small here. The signal carries
  // true before sleep and false after waking; only false calls the callback.
  int going_to_sleep = 0;
  if (sd_bus_message_read(m, "b", &going_to_sleep) >= 0 && !going_to_sleep) {
    (*static_cast<std::function<void()>*>(userdata))();
  }
  return 0;
}

// Taken by value because the match below keeps the address of on_resume, which must stay valid
// until the bus is closed at the end of this function.
void resume_loop(std::function<void()> on_resume) {
  sd_bus* bus = nullptr;
  // Without a system bus there is nothing to watch, and nothing to say about it.
  if (sd_bus_open_system(&bus) < 0) return;
  if (sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForSleep", on_prepare_for_sleep, &on_resume) < 0) {
    sd_bus_flush_close_unref(bus);
    return;
  }
  for (;;) {
    // A positive result means something was handled and more may be queued, so it is called again
    // until it returns 0; only then does the loop wait, without a timeout.
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
}

}  // namespace

// The socket is bound before the thread starts, so setup errors reach the caller and changes
// arriving in between queue on the socket.
Expected<void> watch_network_changes(std::function<void()> on_change) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(errno_error(errno).context("rtnetlink"));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_error(err).context("rtnetlink"));
  }
  // Starting a thread can throw; the descriptor then has no thread to use it and is closed here.
  try {
    std::thread([fd, on_change = std::move(on_change)] {
      pthread_setname_np(pthread_self(), "olvex-netlink");
      netlink_loop(fd, on_change);
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(Error::os(e.code()).context("rtnetlink"));
  }
  return {};
}

void watch_resume(std::function<void()> on_resume) {
  try {
    std::thread([on_resume = std::move(on_resume)] {
      pthread_setname_np(pthread_self(), "olvex-resume");
      resume_loop(on_resume);
    }).detach();
  } catch (const std::system_error&) {
    // Resume then only shows as a network change.
  }
}

}  // namespace olvex::platform
