#pragma once
// Files in a shared temporary area that no other user can plant, read or redirect.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace masque::core {

// A folder of this user's own inside `temp`: on POSIX "<temp>/olvex-<uid>", created with mode
// 0700 and refused when it is a link, someone else's or open to others; on Windows `temp`
// itself, which already lies in the user's profile. The error is a one-line text.
std::expected<std::filesystem::path, std::string> private_temp_folder(const std::filesystem::path& temp);

// Writes `text` as the whole content of `path`, created readable by its owner only, without
// following a symbolic link put in its place.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace masque::core
