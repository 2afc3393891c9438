// ChildProcess on posix_spawn (stdout read by line on a thread; ended with SIGTERM, then SIGKILL),
// and the test PKI: a CA, a node certificate for 127.0.0.1 and node.test, a self-signed other.test.
#include "masque/testing/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace masque::testing {

namespace fs = std::filesystem;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           std::optional<fs::path> stderr_file) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of other children, which could otherwise hold the write
  // end open and delay end of stream. The dup2 onto fd 1 below is not close-on-exec, so this child
  // keeps its stdout.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Children never read the test runner's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (stderr_file) {
    // Appending keeps the stderr of an earlier child that used the same file.
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, so it must not change until the spawn is done.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // Inherited variables named in env are dropped and added back with the new value. The "="
    // makes the match exact: "PATH" does not replace "PATHEXT=...".
    bool replaced = false;
    for (auto& [k, v] : env)
      if (kv.starts_with(k + "=")) replaced = true;
    if (!replaced) env_s.emplace_back(kv);
  }
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this end, the reader would never see end of stream and the join in the
  // destructor would hang.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }
  // Started after the last throw, since destroying a joinable thread terminates the program.
  reader_ = std::thread([this, fd = out[0]] { read_loop(fd); });
}

ChildProcess::~ChildProcess() {
  if (!exit_code_) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_loop(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // A read may stop inside a line: "ab\ncd" stores "ab" and keeps "cd" for the next read.
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lk(mu_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lk(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> ChildProcess::wait_line(std::string_view prefix, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  std::optional<std::string> found;
  // Scans from the first line on each wake-up, so output that came before the call matches too,
  // and repeated calls with one prefix return the same line. End of stream stops the wait with
  // found still empty.
  cv_.wait_for(lk, limit, [&] {
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    return eof_;
  });
  return found;
}

std::optional<std::uint16_t> ChildProcess::wait_listening(std::string_view what, std::chrono::milliseconds limit) {
  auto line = wait_line(std::string("listening ") + std::string(what) + " ", limit);
  if (!line) return std::nullopt;
  const auto colon = line->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(line->substr(colon + 1)));
}

std::vector<std::string> ChildProcess::lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

void ChildProcess::signal(int sig) {
  // Once the child is reaped, its pid may belong to another process.
  if (!exit_code_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls need the stored code. It is not guarded by
  // mu_: keep signal() and wait_exit() on one thread.
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit status 3 gives 3; death by SIGKILL gives -9.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      // The reader may still hold the last bytes (a final line without '\n' only lands at end
      // of stream); callers read lines() right after this returns.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(2), [&] { return eof_; });
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TestPki::ca_text() const { return read_file(ca_pem); }

namespace {

void run_openssl(const std::string& args) {
  const std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
}

}  // namespace

const TestPki& test_pki() {
  // Static initialization runs once even with concurrent callers. If an openssl step throws, the
  // next call runs the steps again in the same folder.
  static const TestPki pki = [] {
    static TempDir dir;  // lives until exit
    TestPki p;
    p.dir = dir.path();
    p.ca_pem = p.dir / "ca.pem";
    p.ca_key = p.dir / "ca.key";
    p.node_pem = p.dir / "node.pem";
    p.node_key = p.dir / "node.key";
    p.other_pem = p.dir / "other.pem";
    p.other_key = p.dir / "other.key";
    const auto d = p.dir.string();
    run_openssl(
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "
        "/CN=olvex-test-ca -keyout " +
        d + "/ca.key -out " + d + "/ca.pem");
    run_openssl(
        "req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=node.test "
        "-keyout " +
        d + "/node.key -out " + d + "/node.csr");
    // The names and usages go in through this file at signing, as the request made above carries
    // just the subject.
    write_file(p.dir / "node.ext",
               "subjectAltName=IP:127.0.0.1,DNS:node.test\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    run_openssl("x509 -req -in " + d + "/node.csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -days 30 -extfile " + d + "/node.ext -out " + d + "/node.pem");
    run_openssl(
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "
        "/CN=other.test -addext subjectAltName=DNS:other.test -keyout " +
        d + "/other.key -out " + d + "/other.pem");
    return p;
  }();
  return pki;
}

}  // namespace masque::testing
