// program_main step by step: event backend, data folder, single instance, log, bootstrap settings,
// port check, tray, network watch, then the supervisor on the workers.
#include "main.hpp"

#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <optional>

#include "build_config.hpp"
#include "masque/core/heap.hpp"
#include "masque/core/io_backend.hpp"
#include "masque/core/process_limits.hpp"
#include "masque/core/workers.hpp"
#include "events.hpp"
#include "launcher.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "platform/platform.hpp"
#include "supervisor.hpp"
#include "text.hpp"
#include "tray.hpp"

namespace olvex {

namespace fs = std::filesystem;

namespace {

// The runtime: one worker per logical processor, each with an io_context of its own.
class Runtime {
 public:
  // The constructor is private, so make_unique cannot be used here. Boost's system_error does not
  // derive from the standard one, hence a handler for each; both turn a failed worker start into
  // an ordinary error.
  static Expected<std::unique_ptr<Runtime>> create() {
    auto rt = std::unique_ptr<Runtime>(new Runtime);
    try {
      rt->workers_.emplace(masque::core::Workers::logical_processors());
    } catch (const std::system_error& e) {
      return std::unexpected(Error::os(e.code()));
    } catch (const boost::system::system_error& e) {
      // A worker's event backend could not be set up (io_uring out of locked or contiguous memory).
      return std::unexpected(Error::os(e.code()));
    }
    return rt;
  }

  // Runs the supervisor on the workers and blocks until it returns.
  Expected<void> run(asio::awaitable<Expected<void>> main) {
    std::promise<Expected<void>> done;
    auto result = done.get_future();
    // An exception that escapes the coroutine becomes an error with a fixed text, and its own
    // message is dropped. The handler refers to the local promise, so run() must not return before
    // it is called; result.get() sees to that.
    auto finish = [&done](std::exception_ptr e, Expected<void> r) {
      if (e) r = masque::engine::fail("внутренняя ошибка супервизора");
      done.set_value(std::move(r));
    };
    // The calling thread blocks below, so run() must not be called from worker 0, which has to
    // execute the coroutine.
    asio::co_spawn(workers_->executor(0), std::move(main), std::move(finish));
    return result.get();
  }

  // Stops the workers; every task still on the runtime is abandoned with it.
  void shutdown() { workers_->stop(); }

 private:
  Runtime() = default;
  std::optional<masque::core::Workers> workers_;
};

// Unwraps a result or ends the program. The dereference relies on show_fatal_error not returning;
// for Expected<void> there is no value to hand back.
template <class T>
T or_fatal(Expected<T> r) {
  if (!r) show_fatal_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace

// Arguments must match exactly; unknown ones are ignored and repeated ones change nothing.
Switches parse_switches(std::span<const std::string> args) {
  Switches s;
  for (const auto& a : args) {
    if (a == "--autostart") s.autostart = true;
    if (a == "--no-client") s.no_client = true;
  }
  return s;
}

// The order is the order of preference. The folder beside the program is added in either case, so
// the list is never empty.
std::vector<fs::path> data_folder_candidates(const std::optional<fs::path>& local_app_data,
                                             const fs::path& program_folder) {
  std::vector<fs::path> out;
  if (local_app_data) out.push_back(*local_app_data / "Olvex");
  out.push_back(program_folder / "olvex-data");
  return out;
}

// Returns the first folder that exists or can be created; later candidates are then left
// untouched.
Expected<fs::path> choose_data_folder(std::span<const fs::path> candidates) {
  std::error_code last;
  for (const auto& c : candidates) {
    std::error_code ec;
    fs::create_directories(c, ec);
    if (!ec) return c;
    last = ec;
  }
  // `last` holds the error of the final attempt, so the message names that same folder. If both
  // candidates fail, the first one's error is not reported.
  const auto named = candidates.empty() ? fs::path() : candidates.back();
  return masque::engine::fail(Error::os(last).context(fmt::format("нет доступа к папке данных {}", path_text(named))));
}

std::optional<BootstrapSettings> resolve_bootstrap_settings(const EnvLookup& env, std::string_view builtin_urls,
                                                            std::string_view builtin_token) {
  // A blank environment value counts as unset and falls back to the built-in one. URL and token
  // are picked separately, so one may come from the environment and the other from the build, but
  // both must be found.
  const auto pick = [&](const char* name, std::string_view builtin) -> std::optional<std::string> {
    if (auto v = env(name); v && !is_blank(*v)) return v;
    if (!builtin.empty()) return std::string(builtin);
    return std::nullopt;
  };
  auto urls = pick("MASQUE_BOOTSTRAP_URL", builtin_urls);
  auto token = pick("MASQUE_BOOTSTRAP_TOKEN", builtin_token);
  if (!urls || !token) return std::nullopt;
  return BootstrapSettings{std::move(*urls), std::move(*token)};
}

std::optional<BootstrapSettings> resolve_bootstrap_settings() {
  return resolve_bootstrap_settings(platform::env_var, builtin_bootstrap_url(), builtin_bootstrap_token());
}

// Tests the port by binding it for a moment; the supervisor binds it anew later. The calls are
// synchronous, so the io_context is never run. The loop has no retry limit: it ends when the bind
// succeeds, the user declines, or another error occurs.
Expected<void> check_port_free(const asio::ip::tcp::endpoint& addr,
                               const std::function<bool(std::string_view)>& ask_retry) {
  asio::io_context ctx;
  for (;;) {
    auto listener = bind_listener(ctx.get_executor(), addr);
    if (listener) return {};  // closed again as it goes out of scope
    const auto text = masque::core::to_string(addr);
    // Only an occupied port is something the user can clear by closing a program, so any other
    // error ends the check without a question.
    if (listener.error() != asio::error::address_in_use) {
      return masque::engine::fail(Error::os(listener.error()).context(fmt::format("не удалось открыть порт {}", text)));
    }
    desktop_log().error("порт {} занят", text);
    const auto question = fmt::format(
        "Порт {} уже занят другой программой — скорее всего, прокси или VPN.\n\n"
        "Закройте её и нажмите «Повторить».",
        text);
    if (!ask_retry(question)) {
      return masque::engine::fail(fmt::format("порт {} занят — запуск отменён", text));
    }
  }
}

void show_fatal_error(const Error& error) {
  platform::show_error_box(error.chain());
  platform::end_process(1);
}

void program_main(std::span<const std::string> args) {
  const auto switches = parse_switches(args);
  // Only a Linux build on io_uring can fail here; every later step may need the backend.
  if (auto problem = masque::core::io_backend_problem()) show_fatal_error(Error(*problem));

  const auto exe = or_fatal(platform::executable_path());
  const auto program_folder = exe.parent_path();
  if (program_folder.empty()) show_fatal_error(Error("cannot locate the program folder"));

  const auto candidates = data_folder_candidates(platform::local_app_data(), program_folder);
  const auto data_folder = or_fatal(choose_data_folder(candidates));

  // The lock comes before prepare_log_file, which may rename the log a running copy is writing to.
  // A second start without --autostart launches the client; both kinds then exit with code 0.
  if (or_fatal(platform::acquire_single_instance()) == platform::InstanceLock::AlreadyRunning) {
    // Logging is not set up in this process: nothing is written to the log.
    if (!switches.autostart) launch_client(program_folder);
    platform::end_process(0);
  }

  const auto log_file = or_fatal(prepare_log_file(data_folder));
  if (auto r = setup_logging(data_folder, log_file); !r) {
    show_fatal_error(r.error().context("не удалось запустить логирование"));
  }
  desktop_log().info("Olvex {} запускается (autostart={}, no_client={}); папка данных: {}", VERSION, switches.autostart,
                     switches.no_client, path_text(data_folder));

  auto bootstrap = resolve_bootstrap_settings();
  if (!bootstrap) show_fatal_error(Error("в сборке нет адреса подключения (OLVEX_BOOTSTRAP_URL/TOKEN)"));

  // Runs before the tray and the workers exist, so a user who cancels leaves nothing to wind down.
  or_fatal(check_port_free(LOCAL_PROXY_ADDR, platform::ask_retry_cancel));

  auto commands = std::make_shared<CommandChannel>();
  // The command sender and log path are set before the tray thread starts, so code on that thread
  // can count on both.
  set_command_sender(commands);
  set_log_path(log_file_path(data_folder));

  or_fatal(platform::start_tray_thread(tray_thread_main));

  auto network_changed = std::make_shared<NetworkSignal>();
  // The callback holds its own shared pointer, so the signal lives at least as long as the
  // callback, whichever thread calls it.
  auto on_change = [network_changed] { network_changed->signal(); };
  if (auto r = platform::watch_network_changes(std::move(on_change)); !r) {
    desktop_log().warn("сетевые события недоступны — восстановление только по таймауту: {}", r.error());
  }

  masque::core::tune_heap();
  masque::core::raise_descriptor_limit();
  auto runtime = or_fatal(Runtime::create());
  auto engines = make_engine_factory();
  SupervisorInputs inputs{
      .program_folder = program_folder,
      .data_folder = data_folder,
      .bootstrap = std::move(*bootstrap),
      .autostart = switches.autostart,
      .no_client = switches.no_client,
      .commands = commands,
      .network_changed = network_changed,
  };
  SupervisorDeps deps;
  // This is a raw pointer: `engines` keeps ownership and must outlive the supervisor and the
  // workers, which it does as a local of this function.
  deps.engines = engines.get();
  auto result = runtime->run(run_supervisor(std::move(inputs), std::move(deps)));
  // The workers stop before the result is examined, so abandoned tasks are not still running
  // behind an open error box.
  runtime->shutdown();
  if (!result) show_fatal_error(result.error());
  platform::end_process(0);
}

}  // namespace olvex
