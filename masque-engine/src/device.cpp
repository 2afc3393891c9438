// load_device_id: the given file or one beside the program, parked in a private temporary folder
// when it cannot be written; a missing or malformed id is replaced by a new UUID v4.
#include "masque/engine/device.hpp"

// Must come before the Boost.DLL header: it makes program_location return a std::filesystem path,
// which default_path relies on.
#define BOOST_DLL_USE_STD_FS 1

#include <cerrno>
#include <fstream>
#include <sstream>

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "masque/core/log.hpp"
#include "masque/core/private_file.hpp"
#include "masque/core/text.hpp"

namespace masque::engine {

namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() { return core::log::get("masque_engine::device"); }

// u8string may throw on a name it cannot convert; that counts as not valid rather than escaping to
// the caller.
bool valid_unicode(const fs::path& p) {
  try {
    const auto u8 = p.u8string();
    return core::is_utf8(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<fs::path> temp_dir() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  if (ec || !valid_unicode(p)) return std::nullopt;
  return p;
}

// The temporary folder is shared with every other user: the file goes into a folder of our own
// there, where nobody else can plant an identifier or a link.
std::expected<fs::path, std::string> parking_place() {
  const auto tmp = temp_dir();
  if (!tmp) return std::unexpected("no usable temporary folder");
  auto folder = core::private_temp_folder(*tmp);
  if (!folder) return std::unexpected(folder.error());
  return *folder / DEVICE_ID_FILE;
}

std::optional<fs::path> default_path() {
  std::error_code ec;
  const auto exe = boost::dll::program_location(ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path() / DEVICE_ID_FILE;
  if (auto parked = parking_place()) return *parked;
  return std::nullopt;
}

// A missing, unreadable or non-UTF-8 file gives the same empty result, which load_device_id
// answers with a new identifier.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto text = ss.str();
  if (!core::is_utf8(text)) return std::nullopt;
  return text;
}

bool accepted(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Version-4 UUID from the operating system's random source, as 32 lower-case hex digits.
std::string new_device_id() {
  boost::uuids::random_generator gen;
  const boost::uuids::uuid u = gen();
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (auto b : u) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0F]);
  }
  return out;
}

std::optional<Error> write_text(const fs::path& p, std::string_view text) {
  // Streams report failure only as a state, so errno is the one source for the cause; clearing it
  // keeps an older error from being reported here.
  errno = 0;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing by hand flushes the buffer while the state can still be checked; the destructor would
  // hide a full disk.
  if (out) out.close();
  if (out) return std::nullopt;
  const int err = errno != 0 ? errno : EIO;
  return Error::os(std::error_code(err, std::generic_category()));
}

}  // namespace

Expected<std::string> load_device_id(const std::optional<std::filesystem::path>& path) {
  const auto chosen = path ? std::optional<fs::path>(*path) : default_path();
  if (!chosen) return fail("no explicit device id path and nowhere obvious to put one (temp dir unset?)");

  if (auto text = read_text(*chosen)) {
    // Trimming lets a file edited by hand end in a newline and still be accepted.
    const auto id = core::trim_unicode_space(*text);
    if (accepted(id)) return std::string(id);
  }

  auto id = new_device_id();
  if (auto first = write_text(*chosen, id)) {
    const auto parked = parking_place();
    if (!parked)
      return fail(fmt::format("cannot persist device id ({}; {}: {})", *first, DEVICE_ID_FILE, parked.error()));
    if (auto ec = core::write_private_file(*parked, id)) {
      return fail(fmt::format("cannot persist device id ({}; {}: {})", *first, parked->string(), Error::os(ec)));
    }
    logger().warn("device id parked at {} ({} unwritable: {})", parked->string(), chosen->string(), *first);
  }
  // Only the first 8 characters are logged; accepted requires at least 8 and a generated
  // identifier has 32.
  logger().info("device id {} ({})", std::string_view(id).substr(0, 8), chosen->string());
  return id;
}

}  // namespace masque::engine
