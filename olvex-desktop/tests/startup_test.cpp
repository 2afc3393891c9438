// Pieces of the start-up sequence: switches, data folder, bootstrap settings, port check.
#include "main.hpp"

#include <map>

#include <gtest/gtest.h>

#include "listener.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/files.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using masque::testing::TempDir;
using spdlog::level::level_enum;

TEST(Switches, ExactWholeArgumentsAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool autostart, no_client;
  };
  // Unknown arguments and the order of the switches make no difference. The row of near misses has
  // wrong case, an attached value, a single dash and a space at either end; none of them may
  // count.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"--autostart"}, true, false},
      {{"x", "--no-client", "y"}, false, true},
      {{"--no-client", "--autostart"}, true, true},
      {{"--AUTOSTART", "--autostart=1", "-autostart", "--no-client ", " --no-client"}, false, false},
      {{"--autostar\xff", "--no-client"}, false, true},  // not valid UTF-8: no match
  };
  for (const auto& c : cases) {
    const auto s = parse_switches(c.args);
    // The arguments are printed because the cases have no names; PrintToString also makes the
    // invalid byte readable.
    EXPECT_EQ(s.autostart, c.autostart) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.no_client, c.no_client) << ::testing::PrintToString(c.args);
  }
}

TEST(DataFolder, Candidates) {
  // The order is the order of preference: the user's folder first, then the one beside the
  // program. Without a user folder just the second remains.
  EXPECT_EQ(data_folder_candidates(fs::path("/home/u/AppData"), "/opt/olvex"),
            (std::vector<fs::path>{"/home/u/AppData/Olvex", "/opt/olvex/olvex-data"}));
  EXPECT_EQ(data_folder_candidates(std::nullopt, "/opt/olvex"), std::vector<fs::path>{"/opt/olvex/olvex-data"});
  // An empty value is used as it is: the relative folder "Olvex".
  EXPECT_EQ(data_folder_candidates(fs::path(""), "/opt/olvex").front(), fs::path("Olvex"));
}

TEST(DataFolder, FirstCandidateThatCanBeCreated) {
  struct Case {
    const char* name;
    bool have_local, local_blocked, program_blocked;
    const char* chosen;  // relative to the temp folder; null: fails
  };
  const std::vector<Case> cases = {
      {"local", true, false, false, "local/Olvex"},
      {"no_local", false, false, false, "prog/olvex-data"},
      {"local_blocked", true, true, false, "prog/olvex-data"},
      {"both_blocked", true, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // "prog" exists but "local" does not, so the first case also needs the missing parent of
    // "Olvex" to be created.
    fs::create_directories(dir / "prog");
    // A plain file where a folder would have to be made.
    if (c.local_blocked) masque::testing::write_file(dir / "local", "file");
    // Here the file sits at the candidate itself, while local_blocked puts it one level higher.
    // Both ways must count as a folder that cannot be created.
    if (c.program_blocked) masque::testing::write_file(dir / "prog" / "olvex-data", "file");
    std::optional<fs::path> local;
    // Left empty, `local` yields a single candidate rather than a failing first one.
    if (c.have_local) local = dir / "local";
    const auto candidates = data_folder_candidates(local, dir / "prog");
    const auto chosen = choose_data_folder(candidates);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << chosen.error().chain();
      EXPECT_EQ(*chosen, dir / c.chosen);
      // Choosing a folder also creates it, so the caller can use the result right away.
      EXPECT_TRUE(fs::is_directory(*chosen));
    } else {
      ASSERT_FALSE(chosen);
      // With both candidates failing, the error describes the last one, not the user's folder.
      EXPECT_TRUE(chosen.error().chain().starts_with(
          fmt::format("нет доступа к папке данных {}: ", (dir / "prog" / "olvex-data").string())))
          << chosen.error().chain();
      EXPECT_TRUE(chosen.error().chain().ends_with(")")) << "os error text";
    }
  }
}

TEST(BootstrapSettings, EnvironmentOverridesBuiltIn) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string_view builtin_url, builtin_token;
    // Empty when the URL or the token is missing from both sources; half a pair is not a result.
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // URL and token are resolved separately, so they may come from different sources: kept_untrimmed
  // takes " x " from the environment and "tok" from the build. Spaces are disregarded when
  // deciding whether a value is blank, but a value that is used keeps them. The ideographic space
  // U+3000 counts as blank as well.
  const std::vector<Case> cases = {
      {"built_in", {}, "https://a:8443,https://b:8443", "tok", std::pair{"https://a:8443,https://b:8443", "tok"}},
      {"env",
       {{"MASQUE_BOOTSTRAP_URL", "http://127.0.0.1:9"}, {"MASQUE_BOOTSTRAP_TOKEN", "t2"}},
       "https://a:8443",
       "tok",
       std::pair{"http://127.0.0.1:9", "t2"}},
      {"spaces_only_ignored",
       {{"MASQUE_BOOTSTRAP_URL", " \t "}, {"MASQUE_BOOTSTRAP_TOKEN", "\u3000"}},
       "https://a:8443",
       "tok",
       std::pair{"https://a:8443", "tok"}},
      {"kept_untrimmed", {{"MASQUE_BOOTSTRAP_URL", " x "}}, "https://a:8443", "tok", std::pair{" x ", "tok"}},
      {"no_url", {{"MASQUE_BOOTSTRAP_TOKEN", "t"}}, "", "tok", std::nullopt},
      {"no_token", {{"MASQUE_BOOTSTRAP_URL", "u"}}, "https://a:8443", "", std::nullopt},
      {"env_fills_empty_build",
       {{"MASQUE_BOOTSTRAP_URL", "u"}, {"MASQUE_BOOTSTRAP_TOKEN", "t"}},
       "",
       "",
       std::pair{"u", "t"}},
      {"empty_value_ignored", {{"MASQUE_BOOTSTRAP_URL", ""}}, "", "tok", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Looking names up in the map keeps the cases independent of the real environment of the test
    // process.
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const auto got = resolve_bootstrap_settings(env, c.builtin_url, c.builtin_token);
    // Must stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->urls, c.expected->first);
      EXPECT_EQ(got->token, c.expected->second);
    }
  }
}

class PortCheckTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  // Captures from info upwards for the length of one test, so counts do not include lines of
  // earlier tests.
  masque::testing::LogCapture log{"info"};
};

TEST_F(PortCheckTest, FreePortPasses) {
  // Port 0 lets the system pick an unused port. The acceptor is closed again so that the check can
  // bind the port itself.
  asio::ip::tcp::acceptor probe(ctx, {asio::ip::address_v4::loopback(), 0});
  const auto ep = probe.local_endpoint();
  probe.close();
  int asked = 0;
  // The comma expression counts the question and then answers Cancel, so a needless question would
  // fail the result as well as the count.
  EXPECT_TRUE(check_port_free(ep, [&](std::string_view) { return ++asked, false; }));
  EXPECT_EQ(asked, 0);
}

TEST_F(PortCheckTest, BusyPortAsksUntilCancel) {
  // Lives until the end of the test, so the port is still busy when the check tries again.
  asio::ip::tcp::acceptor holder(ctx, {asio::ip::address_v4::loopback(), 0});
  const auto ep = holder.local_endpoint();
  const auto addr = masque::core::to_string(ep);
  std::vector<std::string> questions;
  const auto r = check_port_free(ep, [&](std::string_view q) {
    // The text is copied because a string_view does not own it and it may be gone after the
    // callback returns.
    questions.emplace_back(q);
    // After the first question the size is 1 and the answer is true, a retry; after the second it
    // is 2 and the answer is false.
    return questions.size() < 2;  // Retry once, then Cancel
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), fmt::format("порт {} занят — запуск отменён", addr));
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0], fmt::format("Порт {} уже занят другой программой — скорее всего, прокси или "
                                      "VPN.\n\nЗакройте её и нажмите «Повторить».",
                                      addr));
  // One log line for each failed attempt: the first check and the one retry.
  EXPECT_EQ(log->count_containing(fmt::format("порт {} занят", addr)), 2u);
}

TEST_F(PortCheckTest, RetryAfterThePortWasFreedPasses) {
  // Held in an optional so that the callback can destroy it and free the port in the middle of the
  // check.
  std::optional<asio::ip::tcp::acceptor> holder;
  holder.emplace(ctx, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
  const auto ep = holder->local_endpoint();
  int asked = 0;
  const auto r = check_port_free(ep, [&](std::string_view) {
    ++asked;
    holder.reset();  // the other program quits while the box is open
    return true;
  });
  EXPECT_TRUE(r);
  // The answer true leads to another bind, not straight to success; with the port now free, it
  // passes without a second question.
  EXPECT_EQ(asked, 1);
}

TEST_F(PortCheckTest, OtherBindErrorIsWrapped) {
  // An address this host does not have (TEST-NET-1); binding fails without any traffic.
  const asio::ip::tcp::endpoint ep{asio::ip::make_address_v4("192.0.2.1"), 41080};
  // This callback would retry forever, so treating the error as a busy port would keep the call
  // from returning.
  const auto r = check_port_free(ep, [](std::string_view) { return true; });
  ASSERT_FALSE(r);
  // The system's own text for that bind error follows the wrapping text.
  asio::ip::tcp::acceptor probe(ctx, asio::ip::tcp::v4());
  // The same bind is repeated here to learn the expected text from the running system instead of
  // fixing one wording. The overload with an error argument reports the failure without throwing.
  masque::core::SystemError bind_error;
  probe.bind(ep, bind_error);
  ASSERT_TRUE(bind_error);
  EXPECT_EQ(r.error().chain(), "не удалось открыть порт 192.0.2.1:41080: " + Error::os(bind_error).message());
}

}  // namespace
}  // namespace olvex
