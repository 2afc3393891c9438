// Windows: the temporary folder already lies in the user's profile, so it is used as given, and
// files are written with a plain ofstream.
#include "masque/core/private_file.hpp"

#include <cerrno>
#include <fstream>

namespace masque::core {

std::expected<std::filesystem::path, std::string> private_temp_folder(const std::filesystem::path& temp) {
  return temp;
}

std::error_code write_private_file(const std::filesystem::path& path, std::string_view text) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a late write error shows up here and not in write().
  if (out) out.close();
  if (out) return {};
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

}  // namespace masque::core
