// Telemetry against the test control plane: the repeat filter and its pruning, the exact JSON body,
// the POST and its headers, and failures as one DEBUG line.
#include "masque/engine/telemetry.hpp"

#include <gtest/gtest.h>

#include "masque/core/digest.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/ports.hpp"
#include "peers.hpp"

namespace masque::engine {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;
using testing::ControlPlane;

TEST(NoteReport, IntervalPerKeyAndPruning) {
  ReportedMap m;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(1000000));
  EXPECT_TRUE(note_report(m, {"1.2.3.4", "a.test"}, t0));
  EXPECT_FALSE(note_report(m, {"1.2.3.4", "a.test"}, t0 + 1799s));
  EXPECT_TRUE(note_report(m, {"1.2.3.4", ""}, t0 + 1799s));  // no name is a key of its own
  // Exactly 1800 s after the first report is enough. It also shows that the refused call at 1799 s
  // did not restart the interval.
  EXPECT_TRUE(note_report(m, {"1.2.3.4", "a.test"}, t0 + 1800s));
  EXPECT_FALSE(note_report(m, {"1.2.3.4", "a.test"}, t0 + 3599s));  // the interval restarted
  // The stored time is now t0 + 1800 s, so the age here is -1810 s; a negative age counts as too
  // recent.
  EXPECT_FALSE(note_report(m, {"1.2.3.4", "a.test"}, t0 - 10s));    // a time in the future
  EXPECT_EQ(m.size(), 2u);

  // 1030 keys: the old ones go once the map passes 1024 entries, the young ones stay.
  ReportedMap big;
  for (int i = 0; i < 1020; ++i) note_report(big, {fmt::format("10.0.{}.{}", i / 256, i % 256), ""}, t0);
  for (int i = 0; i < 10; ++i) note_report(big, {fmt::format("10.9.0.{}", i), ""}, t0 + 1700s);
  EXPECT_EQ(big.size(), 1030u);  // nothing old enough yet
  // This key is entry 1031, over the limit of 1024, and the 1020 keys from t0 are now exactly 1800
  // s old. They go; the ten keys aged 100 s and the new one make 11.
  EXPECT_TRUE(note_report(big, {"10.9.1.1", ""}, t0 + 1800s));
  EXPECT_EQ(big.size(), 11u);
}

TEST(TelemetryBody, CompactWithMembersInOrder) {
  EXPECT_EQ(
      telemetry_body("198.51.100.7", 443, "web.example.org", false),
      R"({"reports":[{"direct_fail":false,"ip":"198.51.100.7","port":443,"sni":"web.example.org","tunnel":true}]})");
  EXPECT_EQ(telemetry_body("2001:db8::1", 80, "", true),
            R"({"reports":[{"direct_fail":true,"ip":"2001:db8::1","port":80,"sni":"","tunnel":false}]})");
}

// Logs are captured from debug level up because a failed post is logged at debug; a higher
// threshold would hide the lines counted below.
class TelemetryPost : public ::testing::Test {
 protected:
  masque::testing::IoRuntime rt_;
  masque::testing::LogCapture logs_{"debug"};
};

TEST_F(TelemetryPost, PostsTheReportWithItsHeaders) {
  ControlPlane cp;
  // Telemetry goes to the first base URL; its trailing "/" is dropped.
  rt_.run(send_telemetry(cp.url() + "//, http://127.0.0.1:1", "tok", "198.51.100.7", "a.test", 443, false));
  ASSERT_EQ(cp.telemetry().size(), 1u);
  EXPECT_EQ(cp.telemetry()[0].dump(), telemetry_body("198.51.100.7", 443, "a.test", false));
  const auto req = cp.requests().at(0);
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["target"], "/api/telemetry");
  const auto headers = req["headers"].dump();
  // The control plane records the credential only as its digest.
  const auto expected =
      nlohmann::json::array({nlohmann::json::array({"authorization", core::secret_digest("Bearer tok")}),
                             nlohmann::json::array({"content-type", "application/json"})})
          .dump();
  // Cutting the outer brackets leaves two adjacent pairs, so other headers may come before or
  // after them but not between.
  EXPECT_NE(headers.find(expected.substr(1, expected.size() - 2)), std::string::npos) << headers;
  EXPECT_EQ(logs_->count_containing("telemetry report failed"), 0u);
}

TEST_F(TelemetryPost, FailuresAreOneDebugLine) {
  ControlPlane cp({"--status-sequence", "500"});
  rt_.run(send_telemetry(cp.url(), "tok", "198.51.100.7", "", 443, true));
  ASSERT_EQ(logs_->count_containing("telemetry report failed (non-fatal): "), 1u);
  EXPECT_EQ(logs_->count_containing("telemetry report failed (non-fatal): telemetry -> 500 Internal Server Error: "),
            1u);

  masque::testing::ClosedPorts closed;
  rt_.run(send_telemetry("http://127.0.0.1:" + std::to_string(closed.take()), "tok", "1.2.3.4", "", 1, true));
  // The capture still holds the line from the 500 answer, so the refused connection brings the
  // total to two.
  EXPECT_EQ(logs_->count_containing("telemetry report failed (non-fatal): "), 2u);
  for (const auto& l : logs_->lines())
    if (l.message.starts_with("telemetry report failed")) {
      EXPECT_EQ(l.level, debug);
    }
}

TEST_F(TelemetryPost, ReportFiltersRepeatsAndTargetsWithoutAnIp) {
  ControlPlane cp;
  cp.set_bootstrap(testing::bootstrap_doc({{"n", "127.0.0.1:9", masque::testing::test_pki().ca_text()}}));
  EngineConfig c;
  c.bootstrap = BootstrapSettings{cp.url(), "tok"};
  auto engine = rt_.run(create_engine(std::move(c)));
  ASSERT_TRUE(engine) << engine.error().chain();
  const core::TargetAddr ip(core::SocketAddr(asio::ip::make_address("198.51.100.7"), 443));
  report(*engine, ip, "a.test", false);
  report(*engine, ip, "a.test", false);                               // a repeat
  report(*engine, core::TargetAddr("a.test", 443), "a.test", false);  // a host-name target
  report(*engine, ip, std::nullopt, true);
  // The posts may arrive after report() returns, hence the wait; the exact count is asserted
  // afterwards on a snapshot.
  EXPECT_TRUE(masque::testing::wait_until([&] { return cp.telemetry().size() >= 2; }));
  const auto posted = cp.telemetry();
  ASSERT_EQ(posted.size(), 2u);
  // The repeat and the host-name target add no entry: what remains is the address with "a.test"
  // and the address without a name.
  EXPECT_EQ((*engine)->reported().with([](const ReportedMap& m) { return m.size(); }), 2u);
}

}  // namespace
}  // namespace masque::engine
