// The supervisor's event logic against a fake engine on a virtual clock: the program's real
// timings (3 s debounce, 10 s spacing, 5 s retry, 6 h refresh, 15 s self-check) run in no time.
#include "supervisor.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "masque/testing/io.hpp"
#include "masque/testing/files.hpp"
#include "tray.hpp"
#include "virtual_clock.hpp"

namespace olvex {
namespace {

using namespace std::chrono_literals;
using masque::core::Notify;
using spdlog::level::level_enum;
using testing::VirtualClock;

// The tray label is cut out of this text, between "node " and the next space, which is why the
// tests expect "n1".
constexpr std::string_view STATUS_LINE = "node n1 (203.0.113.7:443) | fleet 1 | h3/h2";

// What the fake engines do and what they saw; times are virtual seconds since the start.
struct EngineScript {
  // Results of the next create_engine calls; an empty queue means success.
  std::deque<std::optional<Error>> create_failures;
  // One entry per create_engine call, failed ones included, so the list shows the retry timing.
  std::vector<long> creates;
  // When a session was dropped and the reason given; the debounce tests read reconnects from it.
  std::vector<std::pair<long, std::string>> drops;
  Clock::duration probe_time = 0s;
  std::deque<bool> probe_results;  // empty: success
  int probes = 0;
  std::deque<std::optional<Error>> refresh_results;  // empty: success
  int refreshes = 0;
  std::optional<std::string> notice;
  // Counts serve coroutines that were torn down before end_serving let them finish.
  int serves_aborted = 0;
  std::shared_ptr<Notify> end_serving = std::make_shared<Notify>();
};

// Keeps its observations in the script, not in itself, so they add up across engines created one
// after another and remain readable once an engine is gone.
class FakeEngine final : public DesktopEngine {
 public:
  FakeEngine(EngineScript& s, VirtualClock& c, Clock::time_point t0) : s_(s), clock_(c), t0_(t0) {}

  // The acceptor is taken by value and so lives in the coroutine frame: the port stays open
  // exactly as long as serving lasts.
  asio::awaitable<void> serve(asio::ip::tcp::acceptor) override {
    // A cancelled coroutine does not reach the code after its co_await, but its locals are still
    // destroyed. The destructor is therefore the place to notice the abort.
    struct Aborted {
      EngineScript& s;
      bool ended = false;
      ~Aborted() {
        if (!ended) ++s.serves_aborted;
      }
    } watch{s_};
    co_await s_.end_serving->wait();
    // Reached just when the wait ends normally, which marks this serve as finished rather than
    // aborted.
    watch.ended = true;
  }
  asio::awaitable<Expected<void>> refresh_bootstrap() override {
    ++s_.refreshes;
    if (s_.refresh_results.empty()) co_return Expected<void>{};
    // An entry without a value is a success in the queue, so {nullopt, Error} means one good
    // refresh and then a failed one.
    auto r = std::move(s_.refresh_results.front());
    s_.refresh_results.pop_front();
    if (r) co_return std::unexpected(*r);
    co_return Expected<void>{};
  }
  asio::awaitable<void> drop_session(std::string reason) override {
    s_.drops.emplace_back(elapsed(), std::move(reason));
    co_return;
  }
  asio::awaitable<Expected<void>> health_probe() override {
    // Sleeping before the count means that a probe still in progress is not counted yet.
    co_await clock_.sleep_for(s_.probe_time);
    ++s_.probes;
    // Success is the default once the queue is used up: {false} fails one probe and lets later
    // ones pass.
    bool ok = true;
    if (!s_.probe_results.empty()) {
      ok = s_.probe_results.front();
      s_.probe_results.pop_front();
    }
    if (ok) co_return Expected<void>{};
    co_return masque::engine::fail("probe failed");
  }
  asio::awaitable<std::string> status_line() override { co_return std::string(STATUS_LINE); }
  std::optional<std::string> update_notice() override { return s_.notice; }

 private:
  // duration_cast cuts off fractions, so a drop at 109.5 s would be recorded as 109.
  long elapsed() { return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - t0_).count(); }
  EngineScript& s_;
  VirtualClock& clock_;
  Clock::time_point t0_;
};

class FakeEngines final : public EngineFactory {
 public:
  // Takes the clock's time at construction. The fixture reads its own t0 without advancing the
  // clock in between, so both count seconds from the same start.
  FakeEngines(EngineScript& s, VirtualClock& c) : s_(s), clock_(c), t0_(c.now()) {}
  std::optional<Error> device_id_error;

  Expected<std::string> load_device_id(const std::filesystem::path&) override {
    if (device_id_error) return std::unexpected(*device_id_error);
    return std::string("device-1");
  }
  asio::awaitable<Expected<std::shared_ptr<DesktopEngine>>> create_engine(const EngineStart& start) override {
    // The id must be the one load_device_id returned, which shows that the supervisor passes it
    // on.
    EXPECT_EQ(start.client_id, "device-1");
    // Recorded ahead of the scripted failure, so that failed attempts appear in the list too.
    s_.creates.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - t0_).count());
    if (!s_.create_failures.empty()) {
      auto f = std::move(s_.create_failures.front());
      s_.create_failures.pop_front();
      if (f) co_return std::unexpected(*f);
    }
    co_return std::make_shared<FakeEngine>(s_, clock_, t0_);
  }

 private:
  EngineScript& s_;
  VirtualClock& clock_;
  Clock::time_point t0_;
};

// `fn` is a by-value parameter and so is kept in the coroutine frame through the sleep; the clock
// is a reference and must outlive it.
asio::awaitable<void> run_at(VirtualClock& clock, Clock::time_point t, std::function<void()> fn) {
  co_await clock.sleep_until(t);
  fn();
}

class SupervisorTest : public ::testing::Test {
 protected:
  // Tray status, update flag and pending notice are shared by the whole process. Resetting them
  // here keeps one test from seeing what another left; taking the notice discards it.
  SupervisorTest() {
    set_tray_status(TrayStatus::connecting());
    exchange_update_available(false);
    take_pending_update_notice();
  }
  // Every test ends with an orderly shutdown, so that no coroutine is left suspended.
  ~SupervisorTest() override {
    if (!result) {
      commands->send(TrayCommand::Exit);
      run_to_end();
    }
    // An io_context that ran out of work is stopped and would ignore further handlers until
    // restarted. Looping until poll finds nothing lets the remaining coroutines finish while the
    // members they refer to still exist.
    do ctx.restart();
    while (ctx.poll() > 0);
    clock.clear();
  }

  // Port 0 by default, so tests do not compete for a fixed port.
  void start(bool autostart = false, bool no_client = false,
             asio::ip::tcp::endpoint listen = {asio::ip::address_v4::loopback(), 0}) {
    SupervisorInputs in{dir.path(), dir.path(), {"https://cp.test:8443", "token"}, autostart, no_client,
                        commands,   network};
    SupervisorDeps deps;
    deps.engines = &engines;
    deps.clock = &clock;
    deps.launch_client = [this](const std::filesystem::path& folder) {
      EXPECT_EQ(folder, dir.path());
      launches.push_back(elapsed());
    };
    deps.listen_addr = listen;
    // Called when the supervisor coroutine ends. A value in `result` is what run_to_end waits for;
    // an exception that escaped fails the test.
    auto done = [this](std::exception_ptr e, Expected<void> r) {
      EXPECT_FALSE(e);
      result = std::move(r);
    };
    // Nothing runs until the context is driven, so a test can still schedule its events after
    // start().
    asio::co_spawn(ctx, run_supervisor(std::move(in), std::move(deps)), std::move(done));
  }

  // Runs `fn` at virtual second `t` after the start.
  void at(double t, std::function<void()> fn) {
    // Fractions of a second are kept down to the clock's tick, which the cases at 0.5 and 106.5 s
    // need.
    const auto when = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    asio::co_spawn(ctx, run_at(clock, when, std::move(fn)), asio::detached);
  }
  void command_at(double t, TrayCommand c) {
    at(t, [this, c] { commands->send(c); });
  }
  // Runs the supervisor until virtual second `t`.
  void run_to(double t) {
    // An event of its own ends the run, so time reaches `t` even if nothing else happens then.
    bool reached = false;
    at(t, [&] { reached = true; });
    testing::run_until(ctx, clock, [&] { return reached; });
  }
  void run_to_end() {
    testing::run_until(ctx, clock, [&] { return result.has_value(); });
  }
  long elapsed() { return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - t0).count(); }
  // Keeps the order of the log but leaves out other targets, so exact comparisons are not
  // disturbed by engine lines.
  std::vector<std::string> messages(level_enum level) {
    std::vector<std::string> out;
    for (const auto& l : log->lines())
      if (l.level == level && l.target == "Olvex") out.push_back(l.message);
    return out;
  }

  // The order of the members matters: they are initialised from top to bottom, t0 reads the clock
  // and the engines take script and clock. Destruction goes the other way, so the context outlives
  // the rest.
  asio::io_context ctx;
  VirtualClock clock;
  Clock::time_point t0 = clock.now();
  EngineScript script;
  FakeEngines engines{script, clock};
  std::shared_ptr<CommandChannel> commands = std::make_shared<CommandChannel>();
  std::shared_ptr<NetworkSignal> network = std::make_shared<NetworkSignal>();
  masque::testing::TempDir dir;
  masque::testing::LogCapture log{"trace"};
  std::vector<long> launches;
  // Two levels: no outer value while the supervisor runs, then an Expected with its success or
  // error.
  std::optional<Expected<void>> result;
};

struct DebounceCase {
  const char* name;
  std::vector<double> changes;
  std::vector<double> restarts;
  std::vector<std::pair<long, std::string>> drops;
};
void PrintTo(const DebounceCase& c, std::ostream* os) { *os << c.name; }

// Virtual seconds 100 to 105, evenly spread.
std::vector<double> fifty_changes_in_5s() {
  std::vector<double> t;
  // Dividing by 49, the number of gaps between 50 points, puts the last change at exactly 105,
  // hence the reconnect at 108.
  for (int i = 0; i < 50; ++i) t.push_back(100.0 + 5.0 * i / 49);
  return t;
}

class SupervisorDebounceTest : public SupervisorTest, public ::testing::WithParamInterface<DebounceCase> {};

TEST_P(SupervisorDebounceTest, ReconnectsAfterQuietAndSpacing) {
  const auto& c = GetParam();
  start();
  for (double t : c.changes) at(t, [this] { network->signal(); });
  for (double t : c.restarts) command_at(t, TrayCommand::Restart);
  // Far beyond the last event, so a change that was merely postponed instead of dropped would show
  // up as an extra reconnect.
  run_to(200);
  EXPECT_EQ(script.drops, c.drops);
  // A reconnect drops the session of the running engine; it does not create another engine.
  EXPECT_EQ(script.creates, std::vector<long>{0});
}

// A change is decided 3 s after the last one: 100, 101, 102 gives 105. A restart command acts at
// once and starts the 10 s spacing: after one at 100, a change at 101 is decided at 104 and
// dropped, while one at 107 is decided at 110 and acts.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupervisorDebounceTest,
    ::testing::Values(
        DebounceCase{"three_changes_1s_apart", {100, 101, 102}, {}, {{105, "сеть изменилась"}}},
        // Decided at 113, 8 s after the reconnect at 105: dropped.
        DebounceCase{"change_5s_after_decision", {100, 101, 102, 110}, {}, {{105, "сеть изменилась"}}},
        // Decided at 116, 11 s after 105.
        DebounceCase{
            "change_8s_after_decision", {100, 101, 102, 113}, {}, {{105, "сеть изменилась"}, {116, "сеть изменилась"}}},
        DebounceCase{"restart_then_change", {101}, {100}, {{100, "перезапуск"}}},
        // 9.5 s after the restart is 9 whole seconds: still dropped.
        DebounceCase{"change_9_whole_seconds_after_restart", {106.5}, {100}, {{100, "перезапуск"}}},
        DebounceCase{"change_10s_after_restart", {107}, {100}, {{100, "перезапуск"}, {110, "сеть изменилась"}}},
        // The first change may act at once: the last restart counts as 10 s before the start.
        DebounceCase{"change_right_after_start", {0.5}, {}, {{3, "сеть изменилась"}}},
        // A flapping link: one reconnect, 3 s after the last of 50 changes within 5 s.
        DebounceCase{"fifty_changes_in_5s", fifty_changes_in_5s(), {}, {{108, "сеть изменилась"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StartFailureCase {
  const char* name;
  // Chooses where the start fails: true for opening the port, false for creating the engine.
  bool bind_fails;
  // After "не удалось подключиться: ", and the innermost cause; {port} is the listen port, {os}
  // the system's text for a port in use.
  const char* warn;
  const char* tray_text;
};
void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class SupervisorStartFailureTest : public SupervisorTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(SupervisorStartFailureTest, RetriesEvery5sUntilTheEngineStarts) {
  const auto& c = GetParam();
  // The port is held by another listener while the first three attempts run.
  asio::io_context other;
  std::optional<asio::ip::tcp::acceptor> holder;
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  if (c.bind_fails) {
    holder.emplace(other, listen);
    // Reads back the port the system picked, so that the supervisor tries the very port that is
    // held.
    listen = holder->local_endpoint();
    // Freed between the attempts at 10 s and 15 s, so three attempts fail and the fourth succeeds,
    // just as with three scripted failures.
    at(12, [&] { holder.reset(); });
  } else {
    for (int i = 0; i < 3; ++i) {
      // The chain reads "bootstrap fetch failed: connection refused": the log shows all of it, the
      // tray just the innermost part.
      script.create_failures.push_back(Error("connection refused").context("bootstrap fetch failed"));
    }
  }
  start(false, false, listen);
  run_to(12);
  // The system's own text for a port in use, as the program shows it.
  const auto in_use = Error::os(asio::error::address_in_use).message();
  auto text = [&](const char* f) {
    // The format comes from the case table, so it needs fmt::runtime. fmt ignores named arguments
    // that a text does not use, which lets both cases share this call.
    return fmt::format(fmt::runtime(f), fmt::arg("port", listen.port()), fmt::arg("os", in_use));
  };
  EXPECT_EQ(tray_status(), TrayStatus::failed(text(c.tray_text)));
  // The client is held back until there is a connection; it starts with the successful attempt at
  // 15 s.
  EXPECT_TRUE(launches.empty());
  run_to(100);

  // The list is the same when the port is taken, so an engine is created before the port is
  // opened, and anew for each retry.
  EXPECT_EQ(script.creates, (std::vector<long>{0, 5, 10, 15}));
  const auto warn = fmt::format("не удалось подключиться: {}", text(c.warn));
  EXPECT_EQ(messages(level_enum::warn), std::vector<std::string>(3, warn));
  EXPECT_TRUE(log->contains(level_enum::info, fmt::format("туннель поднят: {}", STATUS_LINE)));
  EXPECT_EQ(tray_status(), TrayStatus::connected("n1"));
  EXPECT_EQ(launches, std::vector<long>{15});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SupervisorStartFailureTest,
    ::testing::Values(StartFailureCase{"control_plane_down", false, "bootstrap fetch failed: connection refused",
                                       "connection refused"},
                      StartFailureCase{"port_taken", true, "не удалось открыть порт 127.0.0.1:{port}: {os}", "{os}"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LaunchCase {
  const char* name;
  bool autostart;
  bool no_client;
  std::vector<long> launches;
};
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class SupervisorLaunchTest : public SupervisorTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(SupervisorLaunchTest, StartsTheClientOnceAndOnEveryOpenClient) {
  const auto& c = GetParam();
  start(c.autostart, c.no_client);
  // Lets serve return normally, which the supervisor reports as a stopped engine. The new start
  // follows 5 s later, at 35.
  at(30, [this] { script.end_serving->notify(); });
  run_to(31);
  EXPECT_EQ(tray_status(), TrayStatus::failed("движок остановлен"));
  command_at(40, TrayCommand::OpenClient);
  run_to(50);
  EXPECT_EQ(script.creates, (std::vector<long>{0, 35}));
  EXPECT_EQ(tray_status(), TrayStatus::connected("n1"));
  // The second connection at 35 adds no launch, so the automatic start happens once at most. The
  // entry at 40 is the explicit command, which works whatever the switches say.
  EXPECT_EQ(launches, c.launches);
  // The first serve ended by itself and the second is still running at 50.
  EXPECT_EQ(script.serves_aborted, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SupervisorLaunchTest,
                         ::testing::Values(LaunchCase{"plain", false, false, {0, 40}},
                                           LaunchCase{"autostart", true, false, {40}},
                                           LaunchCase{"no_client", false, true, {40}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorTest, UpdateNoticeGivesOneBalloonTwoWarningsAndOneInfo) {
  script.notice = "версия 1.1";
  // The refresh at 6 h succeeds and the one at 12 h fails.
  script.refresh_results = {std::nullopt, Error("control plane down")};
  start();
  run_to(1);
  EXPECT_TRUE(update_available());
  // Taking the notice clears it, so the empty result further down shows that the second version
  // raised no balloon.
  EXPECT_EQ(take_pending_update_notice(), std::string(UPDATE_BALLOON_TEXT));

  // Changed one second ahead of the refresh at 21600 s, so that this refresh is the first to see
  // the new text.
  at(6 * 3600 - 1, [this] { script.notice = "версия 1.2"; });
  run_to(6 * 3600 + 1);
  EXPECT_TRUE(update_available());
  at(12 * 3600 - 1, [this] { script.notice.reset(); });
  run_to(12 * 3600 + 1);

  EXPECT_EQ(script.refreshes, 2);
  EXPECT_EQ(take_pending_update_notice(), std::nullopt);
  // The notice is looked at even after a failed refresh: the one at 12 h failed, yet the flag is
  // cleared.
  EXPECT_FALSE(update_available());
  // The exact list also shows that the failed refresh adds no warning; it appears at debug level.
  EXPECT_EQ(messages(level_enum::warn),
            (std::vector<std::string>{"доступно обновление: версия 1.1", "доступно обновление: версия 1.2"}));
  EXPECT_EQ(messages(level_enum::info).back(), "обновление больше не требуется");
  EXPECT_TRUE(log->contains(level_enum::debug, "bootstrap refresh failed: control plane down"));
}

TEST_F(SupervisorTest, ExitDuringReconnectTakesEffectWhenItHasFinished) {
  start();
  // The self-check has passed by then; the reconnect's probe runs its full 21 s and fails.
  at(99, [this] {
    script.probe_time = 21s;
    script.probe_results = {false};
  });
  command_at(100, TrayCommand::Restart);
  command_at(101, TrayCommand::Exit);
  run_to_end();
  ASSERT_TRUE(*result);
  // The reconnect starts at 100 and its probe takes 21 s. The exit sent at 101 waits in the
  // channel until then, so the end comes at 121 rather than 101.
  EXPECT_EQ(elapsed(), 121);
  const auto lines = log->lines();
  std::vector<std::string> tail;
  for (const auto& l : lines) tail.push_back(l.message);
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "переподключение (перезапуск) не прошло: probe failed");
  EXPECT_EQ(tail.back(), "завершение: команда «Выход» из трея");
  EXPECT_EQ(tray_status(), TrayStatus::connected("n1"));  // even after a failed probe
  // The engine was still serving, so the shutdown had to abort it.
  EXPECT_EQ(script.serves_aborted, 1);
  EXPECT_FALSE(commands->send(TrayCommand::OpenClient));  // nobody receives any more
}

TEST_F(SupervisorTest, ClosedChannelShutsDown) {
  start();
  at(10, [this] { commands->close(); });
  run_to_end();
  // Losing the command channel is an orderly end, with the same successful result as the exit
  // command.
  ASSERT_TRUE(*result);
  EXPECT_TRUE(log->contains(level_enum::info, "завершение: канал команд закрыт"));
  EXPECT_EQ(script.serves_aborted, 1);
}

TEST_F(SupervisorTest, DeviceIdFailureIsReturned) {
  engines.device_id_error = Error("Permission denied (os error 13)").context("device id");
  start();
  run_to_end();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().chain(), "device id: Permission denied (os error 13)");
  // Unlike a failed engine start, this error is not retried: the supervisor returns it before
  // creating an engine.
  EXPECT_TRUE(script.creates.empty());
}

struct SelfCheckCase {
  const char* name;
  std::deque<bool> probes;
  level_enum level;
  std::string line;
};
void PrintTo(const SelfCheckCase& c, std::ostream* os) { *os << c.name; }

class SupervisorSelfCheckTest : public SupervisorTest, public ::testing::WithParamInterface<SelfCheckCase> {};

TEST_P(SupervisorSelfCheckTest, ProbesFourTimes15sApart) {
  const auto& c = GetParam();
  script.probe_results = c.probes;
  start();
  run_to(59);
  // Probes come at 15, 30, 45 and 60 s, so at most three have run by 59. A success ends the
  // series: one scripted failure gives 1 + 1 = 2 probes, while four failures are capped at 3 here
  // and at 4 below.
  EXPECT_EQ(script.probes, std::min<int>(3, static_cast<int>(c.probes.size()) + 1));
  run_to(100);
  EXPECT_EQ(script.probes, std::min<int>(4, static_cast<int>(c.probes.size()) + 1));
  EXPECT_TRUE(log->contains(c.level, c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SupervisorSelfCheckTest,
    ::testing::Values(
        SelfCheckCase{"first", {}, level_enum::info, "самопроверка: трафик идёт через туннель (попытка 1)"},
        SelfCheckCase{"second", {false}, level_enum::info, "самопроверка: трафик идёт через туннель (попытка 2)"},
        SelfCheckCase{"never",
                      {false, false, false, false},
                      level_enum::warn,
                      "самопроверка не прошла за 4 попыток: probe failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SupervisorTexts, StatusLabelAndFailureText) {
  // With the prefix, the label runs from behind "node " to the next space or the end of the text,
  // and may be empty.
  EXPECT_EQ(status_label("node nl-1 (203.0.113.7:443) | fleet 2 | h3/h2"), "nl-1");
  EXPECT_EQ(status_label("node nl-1"), "nl-1");
  EXPECT_EQ(status_label("node "), "");
  // Without the prefix the text itself is used, cut to 24 characters. Counting characters rather
  // than bytes keeps the two-byte Cyrillic letters whole.
  EXPECT_EQ(status_label("узел без префикса и очень длинный текст"), "узел без префикса и очен");
  EXPECT_EQ(status_label("nod"), "nod");
  const std::string long_text(100, 'x');
  // The context "outer" is left out: just the innermost message is shown, cut to 80 characters.
  EXPECT_EQ(failure_text(Error(long_text).context("outer")), std::string(80, 'x'));
  EXPECT_EQ(failure_text(Error("только сообщение")), "только сообщение");
  std::string cyrillic;
  // Each letter is two bytes, so 90 of them make 180 bytes, and a cut at 80 bytes would leave 40
  // letters instead of 80.
  for (int i = 0; i < 90; ++i) cyrillic += "ж";
  EXPECT_EQ(failure_text(Error(cyrillic)), cyrillic.substr(0, 160));  // 80 characters
}

}  // namespace
}  // namespace olvex
