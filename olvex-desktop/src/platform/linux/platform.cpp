// Linux stand-ins for the desktop's system services: a lock file for the single instance,
// XDG folders for the data, posix_spawn for the client, xdg-open for "open", and the
// terminal for message boxes.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "text.hpp"

extern char** environ;

namespace olvex::platform {

namespace fs = std::filesystem;

namespace {

Error errno_error(int err) { return Error::os(std::error_code(err, std::system_category())); }

std::optional<fs::path> absolute_env_path(const char* name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  auto p = path_from_utf8(*v);
  if (!p.is_absolute()) return std::nullopt;  // relative XDG paths are invalid
  return p;
}

// A private folder for the lock file when there is no XDG runtime folder.
Expected<fs::path> private_tmp_folder() {
  const fs::path dir = fmt::format("/tmp/olvex-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_error(errno).context("mkdir " + dir.string()));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(errno_error(errno).context("lstat " + dir.string()));
  }
  // Someone else's folder (or a link) could hold the lock or the file for us: refuse it.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(
        Error(fmt::format("{}: папка не принадлежит пользователю или открыта другим", dir.string())));
  }
  return dir;
}

// Spawn settings every child gets: a session of its own (it outlives our terminal), a clean
// signal mask and default dispositions (our tray thread blocks and waits for signals), and
// none of our descriptors beyond the standard three.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

  explicit SpawnSetup(const fs::path* working_folder) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (working_folder) posix_spawn_file_actions_addchdir_np(&actions, working_folder->c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void print_line(std::string_view text) {
  // One write for the whole line.
  const auto line = fmt::format("{}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Expected<fs::path> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::os(ec));
  return p;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> local_app_data() {
  if (auto v = env_var("LOCALAPPDATA")) return path_from_utf8(*v);
  if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return xdg;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

Expected<InstanceLock> acquire_single_instance() {
  fs::path dir;
  if (auto rt = absolute_env_path("XDG_RUNTIME_DIR")) {
    dir = *rt;
  } else {
    auto tmp = private_tmp_folder();
    if (!tmp) return std::unexpected(tmp.error());
    dir = *tmp;
  }
  const auto path = dir / "OlvexDesktop.lock";
  // Kept open (and locked) until the process ends; not inherited by the client.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_error(errno).context("open " + path.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return InstanceLock::AlreadyRunning;
    return std::unexpected(errno_error(err).context("flock " + path.string()));
  }
  return InstanceLock::Acquired;
}

std::string_view client_executable_name() { return "AyuGram"; }

Expected<void> spawn_detached(const fs::path& program, const fs::path& working_folder) {
  SpawnSetup setup(&working_folder);
  std::string arg0 = program.string();
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return std::unexpected(errno_error(rc));
  return {};  // the tray thread reaps it when it ends
}

void open_with_shell(std::string_view target) {
  SpawnSetup setup(nullptr);
  std::string prog = "xdg-open";
  std::string arg(target);
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  ::posix_spawnp(&pid, prog.c_str(), &setup.actions, &setup.attr, argv, environ);
}

void prepare_listener(asio::ip::tcp::acceptor& acceptor) {
  // Lets a restarted program bind while connections of the previous run sit in TIME_WAIT;
  // a socket that still listens on the port keeps the bind failing.
  masque::core::SystemError ignored;
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
}

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

Expected<AppendFile> open_append_shared(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(errno));
  return AppendFile{fd};
}

std::size_t write_some(AppendFile file, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(file.handle), data, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

void close_file(AppendFile file) { ::close(static_cast<int>(file.handle)); }

void show_error_box(std::string_view text) { print_line(fmt::format("Olvex: {}", text)); }

bool ask_retry_cancel(std::string_view text) {
  print_line(fmt::format("Olvex: {}", text));
  if (!::isatty(STDIN_FILENO)) return false;  // nobody to ask: Cancel
  std::fputs("Повторить? [п]овторить / [о]тмена: ", stderr);
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  for (std::string_view yes : {"п", "П", "r", "R", "y", "Y"}) {
    if (answer.starts_with(yes)) return true;
  }
  return false;
}

}  // namespace olvex::platform
