// POSIX: the folder "olvex-<uid>" (0700, checked with lstat to be ours, not a link, closed to
// others), and files created 0600 with O_NOFOLLOW.
#include "masque/core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace masque::core {

std::expected<std::filesystem::path, std::string> private_temp_folder(const std::filesystem::path& temp) {
  const auto dir = temp / fmt::format("olvex-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  // lstat, not stat: a symbolic link is seen as a link and fails the directory test.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("lstat {}: {}", dir.string(), std::strerror(errno)));
  }
  // Another user's folder, or a link to one, would let them plant or read our file.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{}: not a private folder of this user", dir.string()));
  }
  return dir;
}

std::error_code write_private_file(const std::filesystem::path& path, std::string_view text) {
  // Mode 0600 applies only when the file is created; an existing one is emptied and keeps its
  // mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ec = {n < 0 ? errno : EIO, std::generic_category()};
      break;
    }
    // A write may take only part of the text; the loop goes on with the remainder.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The first error is kept: a failed close counts only if the writes succeeded.
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

}  // namespace masque::core
