// load_device_id in temporary folders: created once and read back, what a stored id may hold,
// parking when the path is unwritable, and parking places others prepared.
#include "masque/engine/device.hpp"

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "masque/testing/io.hpp"
#include "masque/testing/process.hpp"

namespace masque::engine {
namespace {

using masque::testing::read_file;
using masque::testing::TempDir;
using masque::testing::write_file;
using spdlog::level::info;
using spdlog::level::warn;

bool is_new_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return id[12] == '4';  // version 4
}

// Points the temporary folder at `dir` while alive.
class TempFolderOverride {
 public:
  explicit TempFolderOverride(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempFolderOverride() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// The folder of this user's own inside the temporary folder `tmp`.
std::filesystem::path private_folder(const std::filesystem::path& tmp) {
  return tmp / fmt::format("olvex-{}", ::getuid());
}
std::filesystem::path private_folder(const TempDir& tmp) { return private_folder(tmp.path()); }

TEST(DeviceId, CreatesOnceThenReadsBack) {
  TempDir dir;
  masque::testing::LogCapture logs("info");
  const auto path = dir / "masque-device-id";
  auto first = load_device_id(path);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(is_new_id(*first)) << *first;
  EXPECT_EQ(read_file(path), *first);
  EXPECT_TRUE(logs->contains(info, fmt::format("device id {} ({})", first->substr(0, 8), path.string())));

  logs->clear();
  auto second = load_device_id(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(logs->lines().empty());
}

TEST(DeviceId, StoredContentRules) {
  struct Case {
    std::string content;
    std::optional<std::string> kept;  // the identifier returned, or a new one when absent
  };
  const std::string max64 = "A-" + std::string(62, 'z');
  const std::vector<Case> cases = {
      {"abcdef12\n", "abcdef12"},
      {"  \tDevice-0001 \r\n", "Device-0001"},
      {max64, max64},
      {max64 + "z", std::nullopt},
      {"abcdef1", std::nullopt},
      {"abc_def12", std::nullopt},
      {"", std::nullopt},
      {"abcdef12\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "masque-device-id";
    write_file(path, c.content);
    auto id = load_device_id(path);
    ASSERT_TRUE(id) << id.error().chain();
    if (c.kept) {
      EXPECT_EQ(*id, *c.kept);
      EXPECT_EQ(read_file(path), c.content) << "a valid file is not rewritten";
    } else {
      EXPECT_TRUE(is_new_id(*id)) << c.content;
      EXPECT_EQ(read_file(path), *id);
    }
  }
}

TEST(DeviceId, ParksInTheTemporaryFolderWhenThePathIsUnwritable) {
  TempDir tmp;
  TempFolderOverride override_tmp(tmp.path());
  masque::testing::LogCapture logs("info");
  const std::filesystem::path chosen = tmp / "missing-folder" / "masque-device-id";
  const auto parked = private_folder(tmp) / "masque-device-id";

  auto id = load_device_id(chosen);
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_TRUE(is_new_id(*id));
  EXPECT_EQ(read_file(parked), *id);
  EXPECT_EQ(std::filesystem::status(parked).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(parked.parent_path()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(
      logs->contains(warn, fmt::format("device id parked at {} ({} unwritable: No such file or directory (os error 2))",
                                       parked.string(), chosen.string())));
  EXPECT_TRUE(logs->contains(info, fmt::format("device id {} ({})", id->substr(0, 8), chosen.string())));

  // The parked identifier is not found again through the same unwritable path.
  auto again = load_device_id(chosen);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *id);
}

TEST(DeviceId, FailsWhenNothingIsWritable) {
  TempDir tmp;
  TempFolderOverride override_tmp(tmp.path());
  // The parking place is a folder, so writing the file there fails too.
  const auto parked = private_folder(tmp) / "masque-device-id";
  std::filesystem::create_directory(private_folder(tmp));
  std::filesystem::permissions(private_folder(tmp), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::filesystem::create_directory(parked);
  const std::filesystem::path chosen = tmp / "missing-folder" / "masque-device-id";
  auto id = load_device_id(chosen);
  ASSERT_FALSE(id);
  EXPECT_EQ(
      id.error().chain(),
      fmt::format("cannot persist device id (No such file or directory (os error 2); {}: Is a directory (os error 21))",
                  parked.string()));
}

// Another user of the shared temporary folder may have prepared the parking place: a link to one
// of our files, or a folder of the expected name that others can write to. Neither is used.
TEST(DeviceId, ParkingPlaceOthersCouldPrepareIsRefused) {
  const std::string unwritable = "No such file or directory (os error 2)";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& tmp, const std::filesystem::path& victim)> prepare;
    std::string error;  // after "cannot persist device id (<unwritable>; "
  } cases[] = {
      {"a link in the private folder",
       [](const auto& tmp, const auto& victim) {
         std::filesystem::create_directory(private_folder(tmp));
         std::filesystem::permissions(private_folder(tmp), std::filesystem::perms::owner_all,
                                      std::filesystem::perm_options::replace);
         std::filesystem::create_symlink(victim, private_folder(tmp) / "masque-device-id");
       },
       "{folder}/masque-device-id: Too many levels of symbolic links (os error 40))"},
      {"a folder others can write to",
       [](const auto& tmp, const auto&) {
         std::filesystem::create_directory(private_folder(tmp));
         std::filesystem::permissions(private_folder(tmp), std::filesystem::perms::all,
                                      std::filesystem::perm_options::replace);
       },
       "masque-device-id: {folder}: not a private folder of this user)"},
      {"the folder is a link",
       [](const auto& tmp, const auto&) {
         std::filesystem::create_directory(tmp / "elsewhere");
         std::filesystem::permissions(tmp / "elsewhere", std::filesystem::perms::owner_all,
                                      std::filesystem::perm_options::replace);
         std::filesystem::create_directory_symlink(tmp / "elsewhere", private_folder(tmp));
       },
       "masque-device-id: {folder}: not a private folder of this user)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    TempFolderOverride override_tmp(tmp.path());
    const auto victim = tmp / "victim";
    write_file(victim, "keep me");
    c.prepare(tmp.path(), victim);
    auto id = load_device_id(tmp / "missing-folder" / "masque-device-id");
    ASSERT_FALSE(id);
    std::string want = c.error;
    want.replace(want.find("{folder}"), 8, private_folder(tmp).string());
    EXPECT_EQ(id.error().chain(), fmt::format("cannot persist device id ({}; {}", unwritable, want));
    EXPECT_EQ(read_file(victim), "keep me");
  }
}

TEST(DeviceId, DefaultsToTheExecutablesFolder) {
  // Without a path the file sits beside the test executable; leave whatever was there alone.
  const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const auto path = exe_dir / "masque-device-id";
  const bool existed = std::filesystem::exists(path);
  auto id = load_device_id(std::nullopt);
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_EQ(read_file(path), *id);
  if (!existed) std::filesystem::remove(path);
}

}  // namespace
}  // namespace masque::engine
