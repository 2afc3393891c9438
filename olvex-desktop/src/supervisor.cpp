// The supervisor loop: one ready event per round (in random order when several are), a retry 5 s
// after a failure, network changes debounced, a bootstrap refresh every 6 h.
#include "supervisor.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <vector>

#include "launcher.hpp"
#include "log.hpp"
#include "text.hpp"
#include "tray.hpp"

namespace olvex {

namespace {

using namespace std::chrono_literals;
using masque::core::Notify;
using masque::core::Task;

// Network changes closer together than this are one change.
constexpr auto DEBOUNCE = 3s;
// At most one reconnect by the tray or a network change per this many whole seconds.
constexpr auto MIN_RECONNECT_GAP = 10s;
// Delay before a new engine start after a failed start or after the serving task ended.
constexpr auto RETRY_DELAY = 5s;
// Bootstrap refresh period: 6 hours.
constexpr auto REFRESH_PERIOD = 21600s;
// Start-up self-check: this many health probes, each after a pause.
constexpr int SELF_CHECK_ATTEMPTS = 4;
// The pause comes before each probe, so a failed self-check is reported after 4 x 15 = 60 seconds
// at the earliest.
constexpr auto SELF_CHECK_PAUSE = 15s;
// Lengths of the tray texts, in characters.
constexpr std::size_t LABEL_CHARS = 24;
constexpr std::size_t FAILURE_CHARS = 80;

constexpr std::string_view REASON_RESTART = "перезапуск";
constexpr std::string_view REASON_NETWORK = "сеть изменилась";

// The events one round of the main loop waits for.
enum class Event { Command, NetworkChange, Refresh, Retry, EngineEnded };

using Started = std::pair<std::shared_ptr<DesktopEngine>, asio::ip::tcp::acceptor>;

// Only logs; a failed check restarts nothing, and failures before the last attempt stay silent.
// The engine is held by value, so it lives through the probes even if the supervisor lets go of
// it.
asio::awaitable<void> self_check(std::shared_ptr<DesktopEngine> engine, Clock* clock) {
  for (int attempt = 1; attempt <= SELF_CHECK_ATTEMPTS; ++attempt) {
    co_await clock->sleep_for(SELF_CHECK_PAUSE);
    auto probe = co_await engine->health_probe();
    if (probe) {
      desktop_log().info("самопроверка: трафик идёт через туннель (попытка {})", attempt);
      co_return;
    }
    if (attempt == SELF_CHECK_ATTEMPTS) {
      desktop_log().warn("самопроверка не прошла за {} попыток: {}", SELF_CHECK_ATTEMPTS, probe.error());
    }
  }
}

// Between rounds exactly one of engine_ and retry_at_ is set: either an engine is up or a start is
// scheduled. engine_task_ is set and cleared along with engine_.
class Supervisor {
 public:
  Supervisor(SupervisorInputs in, SupervisorDeps deps)
      : in_(std::move(in)), deps_(std::move(deps)), clock_(*deps_.clock) {
    if (!deps_.launch_client) deps_.launch_client = launch_client;
  }

  asio::awaitable<Expected<void>> run() {
    auto id = deps_.engines->load_device_id(in_.data_folder / "masque-device-id");
    if (!id) co_return std::unexpected(id.error());
    device_id_ = std::move(*id);

    const auto start = clock_.now();
    // Due at once, so the first start goes through the same Retry path as later ones.
    // last_restart_ lies a full gap back, so an early network change is not held off.
    retry_at_ = start;
    next_refresh_ = start + REFRESH_PERIOD;  // the interval's immediate first tick is consumed
    last_restart_ = start - MIN_RECONNECT_GAP;
    in_.commands->set_waker(wake_);
    in_.network_changed->set_waker(wake_);

    for (;;) {
      // A wake-up does not say what happened; readiness is worked out afresh from the sources and
      // timers, so a needless wake-up does no harm.
      const auto event = pick_ready_event();
      if (!event) {
        co_await wait_for_change();
        continue;
      }
      switch (*event) {
        case Event::Command: {
          const auto command = in_.commands->take();
          if (!command) {
            desktop_log().info("завершение: канал команд закрыт");
            co_return shutdown();
          }
          if (*command == TrayCommand::Exit) {
            desktop_log().info("завершение: команда «Выход» из трея");
            co_return shutdown();
          }
          co_await on_command(*command);
          break;
        }
        case Event::NetworkChange:
          in_.network_changed->take();
          co_await on_network_change();
          break;
        case Event::Refresh:
          co_await refresh();
          break;
        case Event::Retry:
          co_await start_engine();
          break;
        case Event::EngineEnded:
          on_engine_ended();
          break;
      }
    }
  }

 private:
  // The events that are ready now; several at once are taken in random order.
  std::optional<Event> pick_ready_event() {
    const auto now = clock_.now();
    std::array<Event, 5> ready{};
    std::size_t n = 0;
    if (in_.commands->ready()) ready[n++] = Event::Command;
    if (in_.network_changed->pending()) ready[n++] = Event::NetworkChange;
    // These timer conditions must match those in wait_for_change: a timer that is due there but
    // not ready here would make the loop spin.
    if (engine_ && now >= next_refresh_) ready[n++] = Event::Refresh;
    if (retry_at_ && now >= *retry_at_) ready[n++] = Event::Retry;
    if (engine_task_ && engine_task_.finished()) ready[n++] = Event::EngineEnded;
    if (n == 0) return std::nullopt;
    if (n == 1) return ready[0];
    thread_local std::mt19937 rng{std::random_device{}()};
    // The random choice keeps a source that is always ready from starving the others. With Command
    // and Retry ready, n is 2 and the index is 0 or 1.
    return ready[std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)];
  }

  // Waits until an event source changed or the next enabled timer is due.
  asio::awaitable<void> wait_for_change() {
    using namespace asio::experimental::awaitable_operators;
    // Takes the earlier of the enabled timers. Without one, only the waker can end the wait.
    std::optional<Clock::time_point> due = retry_at_;
    if (engine_ && (!due || next_refresh_ < *due)) due = next_refresh_;
    if (due) {
      co_await masque::core::serialised(wake_->wait() || clock_.sleep_until(*due));
    } else {
      co_await wake_->wait();
    }
  }

  asio::awaitable<void> on_command(TrayCommand command) {
    switch (command) {
      case TrayCommand::OpenClient:
        deps_.launch_client(in_.program_folder);
        break;
      case TrayCommand::Restart:
        // A tray restart is not held back by the gap but starts it, even with no engine up; a
        // network change that settles within the next 10 seconds is then ignored.
        last_restart_ = clock_.now();
        if (engine_) co_await reconnect(REASON_RESTART);
        break;
      case TrayCommand::Exit:
        break;  // handled by the loop
    }
  }

  asio::awaitable<void> on_network_change() {
    using namespace asio::experimental::awaitable_operators;
    // The reconnect waits until DEBOUNCE passes without a further change.
    auto deadline = clock_.now() + DEBOUNCE;
    // Changes at 0 s and 2 s move the deadline from 3 s to 5 s. A command arriving meanwhile wakes
    // the wait but stays queued until this handler returns.
    for (;;) {
      if (in_.network_changed->take()) {
        deadline = clock_.now() + DEBOUNCE;
        continue;
      }
      if (clock_.now() >= deadline) break;
      co_await masque::core::serialised(wake_->wait() || clock_.sleep_until(deadline));
    }
    const auto now = clock_.now();
    // Whole seconds are compared: 9.9 s counts as 9 and the change is dropped, not postponed; from
    // 10 s on it reconnects.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last_restart_) < MIN_RECONNECT_GAP) {
      co_return;
    }
    last_restart_ = now;
    if (engine_) co_await reconnect(REASON_NETWORK);
  }

  asio::awaitable<void> refresh() {
    const auto now = clock_.now();
    // Moves on by at least one period and skips missed ones: due at 6 h but reached at 19 h, it
    // steps through 12 and 18 to 24 h, and one refresh runs.
    do next_refresh_ += REFRESH_PERIOD;
    while (next_refresh_ <= now);
    // The copy keeps the engine alive across the wait. It is not null here, since Refresh is ready
    // only while engine_ is set.
    const auto engine = engine_;
    auto refreshed = co_await engine->refresh_bootstrap();
    if (!refreshed) desktop_log().debug("bootstrap refresh failed: {}", refreshed.error());
    sync_update_notice(*engine);
  }

  // The port is opened only after the engine exists, so a failed creation never touches it; if the
  // bind fails, the new engine is dropped with the frame.
  asio::awaitable<Expected<Started>> create_and_bind() {
    EngineStart start{in_.bootstrap, device_id_};
    auto engine = co_await deps_.engines->create_engine(start);
    if (!engine) co_return std::unexpected(engine.error());
    auto listener = bind_listener(co_await asio::this_coro::executor, deps_.listen_addr);
    if (!listener) {
      co_return std::unexpected(
          Error::os(listener.error())
              .context(fmt::format("не удалось открыть порт {}", masque::core::to_string(deps_.listen_addr))));
    }
    co_return Started{std::move(*engine), std::move(*listener)};
  }

  asio::awaitable<void> start_engine() {
    // Cleared first, or Retry would still be ready after a successful start.
    retry_at_.reset();
    if (engine_task_) {
      engine_task_.abort();
      engine_task_ = {};
    }
    auto started = co_await create_and_bind();
    if (!started) {
      desktop_log().warn("не удалось подключиться: {}", started.error());
      set_tray_status(TrayStatus::failed(failure_text(started.error())));
      // Counted from the end of the failed attempt, so a slow failure does not lead straight into
      // the next one.
      retry_at_ = clock_.now() + RETRY_DELAY;
      co_return;
    }
    auto engine = std::move(started->first);
    auto listener = std::move(started->second);
    const auto ex = co_await asio::this_coro::executor;
    // The listener is moved out by the call, hence `mutable`, and the lambda can be run only once.
    auto serve = [engine, listener = std::move(listener)]() mutable { return engine->serve(std::move(listener)); };
    engine_task_ = Task::spawn(ex, std::move(serve));
    // The end of the serving task does not poke the loop by itself; this watcher waits for it and
    // does. It holds its own references to the task and the waker, so it can outlast the
    // supervisor.
    auto watch = [task = engine_task_, wake = wake_]() -> asio::awaitable<void> {
      co_await task.join();
      wake->notify();
    };
    Task::spawn(ex, std::move(watch));
    engine_ = engine;

    const auto line = co_await engine->status_line();
    desktop_log().info("туннель поднят: {}", line);
    set_tray_status(TrayStatus::connected(status_label(line)));
    sync_update_notice(*engine);
    // At most one automatic launch per run, after the first successful start; engine restarts do
    // not open the client again.
    if (!in_.autostart && !in_.no_client && !client_launched_) {
      client_launched_ = true;
      deps_.launch_client(in_.program_folder);
    }
    // &clock_ is the address of the clock passed in, not of a member, so the check may outlast the
    // supervisor but not that clock.
    auto check = [engine, clock = &clock_] { return self_check(engine, clock); };
    Task::spawn(ex, std::move(check));
  }

  void on_engine_ended() {
    // The task's own result, even an abnormal end, is not looked at.
    engine_task_ = {};
    engine_.reset();
    set_tray_status(TrayStatus::failed("движок остановлен"));
    retry_at_ = clock_.now() + RETRY_DELAY;
  }

  // The engine, its serving task and the open port stay; only the session is dropped. A failed
  // probe is logged, and the tray still shows connected with a fresh label. Callers check engine_
  // first.
  asio::awaitable<void> reconnect(std::string_view reason) {
    const auto engine = engine_;
    co_await engine->drop_session(std::string(reason));
    auto probe = co_await engine->health_probe();
    if (probe) {
      desktop_log().info("переподключение ({}): туннель работает", reason);
    } else {
      desktop_log().warn("переподключение ({}) не прошло: {}", reason, probe.error());
    }
    const auto line = co_await engine->status_line();
    set_tray_status(TrayStatus::connected(status_label(line)));
  }

  // Acts on changes only. A first notice is logged and shown as a balloon, a changed text is only
  // logged, and a vanished notice clears the shared flag so that the next one gets a balloon
  // again.
  void sync_update_notice(DesktopEngine& engine) {
    auto notice = engine.update_notice();
    if (notice == last_update_notice_) return;
    last_update_notice_ = notice;
    if (notice) {
      desktop_log().warn("доступно обновление: {}", *notice);
      // The balloon comes once per notice, not again when its text changes.
      if (!exchange_update_available(true)) post_update_notice(std::string(UPDATE_BALLOON_TEXT));
    } else {
      desktop_log().info("обновление больше не требуется");
      exchange_update_available(false);
    }
  }

  // Ends both ways out, Exit and a closed channel, with success. The task is aborted before the
  // engine reference goes, and the wakers are detached before the channel is closed.
  Expected<void> shutdown() {
    close_tray();
    if (engine_task_) engine_task_.abort();
    engine_task_ = {};
    engine_.reset();
    in_.commands->set_waker(nullptr);
    in_.network_changed->set_waker(nullptr);
    // The receiving end goes away: later commands are dropped.
    in_.commands->close();
    return {};
  }

  SupervisorInputs in_;
  SupervisorDeps deps_;
  // Initialised from deps_, so it must stay declared after it.
  Clock& clock_;
  // Poked by every event source; waited on between rounds.
  Waker wake_ = std::make_shared<Notify>();

  std::string device_id_;
  std::optional<Clock::time_point> retry_at_;
  // Runs on without an engine; a refresh that fell due meanwhile becomes ready once an engine is
  // up.
  Clock::time_point next_refresh_;
  Clock::time_point last_restart_;
  std::shared_ptr<DesktopEngine> engine_;
  Task engine_task_;
  std::optional<std::string> last_update_notice_;
  bool client_launched_ = false;
};

}  // namespace

asio::awaitable<Expected<void>> run_supervisor(SupervisorInputs inputs, SupervisorDeps deps) {
  // Lives in this coroutine's frame, which keeps `this` valid for as long as run() is suspended.
  Supervisor supervisor(std::move(inputs), std::move(deps));
  co_return co_await supervisor.run();
}

std::string status_label(std::string_view status_line) {
  constexpr std::string_view prefix = "node ";
  if (status_line.starts_with(prefix)) {
    const auto rest = status_line.substr(prefix.size());
    // "node alpha (x)" gives "alpha". Without " (" find returns npos and the whole rest is taken;
    // the 24-character limit does not apply on this branch.
    return std::string(rest.substr(0, rest.find(" (")));
  }
  return first_chars(status_line, LABEL_CHARS);
}

// Context such as the port text from create_and_bind is left out of the tray and appears only in
// the log.
std::string failure_text(const Error& error) { return first_chars(error.innermost().message(), FAILURE_CHARS); }

}  // namespace olvex
