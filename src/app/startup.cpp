#include "app/startup.hpp"

#include <gdk/gdk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/data_dir.hpp"
#include "app/folder_in_use.hpp"
#include "app/saving_before_quit.hpp"
#include "asset_cache/navigation.hpp"
#include "asset_cache/page_address.hpp"
#include "bundle/app_context.hpp"
#include "bundle/window_icon.hpp"
#include "commands/command_dispatch.hpp"
#include "commands/engine_command.hpp"
#include "engine_child/engine_child.hpp"
#include "notch/notch_panel.hpp"
#include "webview/native_ops.hpp"
#include "webview/notch_window.hpp"
#include "webview/shell_app.hpp"
#include "webview/terminal_signals.hpp"

namespace velmora::desktop {

namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The description is large once the pages are in it; it is built on a thread with a stack of
// its own size and waited for.
AppContext buildContextOnOwnThread(const PackagedTable& files) {
  struct Job {
    const PackagedTable* files;
    AppContext context;
  } job{&files, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        auto* job = static_cast<Job*>(p);
        job->context = buildAppContext(*job->files);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.context.windows.empty() || !job.context.files)
    fatal("the generated application context failed during creation");
  return job.context;
}

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Everything set-up made that lives until the process ends.
struct Running {
  std::string dataDir;
  std::shared_ptr<EngineState> engine;
  std::shared_ptr<GtkNotchHost> notchHost;
  std::shared_ptr<notch::NotchPanel> notch;
};

void reach(const RunOptions& options, std::string_view step) {
  if (options.reached) options.reached(step);
}

// The private data directory and the engine, as soon as this process is the program's one
// instance: the engine opens its store while the toolkit and the web process start, on a processor
// their start leaves idle, and is up before the page asks for it.
Done startEngine(const AppContext& context, Running& running, const RunOptions& options) {
  reach(options, "registered");
  auto dir = appDataDir(envOf, context.identity.identifier);
  if (!dir) return refuse(dir.error());
  if (auto ok = preparePrivateDir(*dir); !ok) return ok;

  // An engine already holding the folder would refuse this one: the start ends here, before any
  // window, with one sentence on what to do.
  if (auto inUse = folderInUseText(*dir, context.identity.productName)) fatal(*inUse);

  auto programDir = ownProgramDir();
  if (!programDir) return refuse(programDir.error());
  auto spawned = spawnEngine(*programDir, *dir);
  if (!spawned) return refuse(spawned.error());
  reach(options, "engine-spawned");

  running.dataDir = *dir;
  auto cell = std::make_shared<Readiness>();
  running.engine = std::make_shared<EngineState>(cell, std::move(spawned->child));
  // An engine that ends at once was refused the folder by one started since the look above, most
  // often: the start ends as it would have there.
  auto refused = [dir = *dir, name = context.identity.productName]() -> std::optional<std::string> {
    if (auto inUse = folderInUseText(dir, name)) fatal(*inUse);
    return std::nullopt;
  };
  std::thread(pumpEngineOutput, spawned->events, ReadinessSender(cell), stderr, refused).detach();
  if (options.reached)
    std::thread([cell, reached = options.reached] {
      if (cell->await(std::chrono::steady_clock::now() + std::chrono::minutes(5))) reached("engine-ready");
    }).detach();
  return {};
}

Done setup(ShellApp& app, const Running& running, const RunOptions& options) {
  const AppContext& context = app.context();

  WindowConfig main = context.windows.front();
  if (main.page == "index.html" || main.page.find("://") == std::string::npos) {
    std::string path = main.page == "index.html" ? "" : main.page;
    main.page = assetPageUrl(path, context.identity.version);
  }
  ShellWindow* window = app.createWindow(main, [](std::string_view url) { return allowMainNavigation(url); });
  // Closing the mail window only hides it; its page keeps its state.
  reach(options, "window");
  window->onCloseRequest = [window] {
    window->hide();
    return true;
  };
  // A mail window the display destroyed cannot be shown again, and the program is nothing
  // without it: it quits, engine and all, so the next launch starts afresh with a window.
  window->onDestroyedOnDisplay = [&app] { app.quitAtOnce(); };

  // The panel comes after the mail window, so it can be placed on the mail window's monitor.
  if (auto ok = createNotchWindow(app, *running.notch, *running.notchHost); !ok) return ok;

  if (options.probeUrl) {
    WindowConfig probe = main;
    probe.page = options.probeUrl;
    probe.title = "probe";
    app.createWindow(probe, [](std::string_view) { return true; });
  }

  reach(options, "setup-done");
  return {};
}

}  // namespace

int run(int argc, char** argv, const PackagedTable& files, const RunOptions& options) {
  holdTerminalSignals();
  AppContext context = buildContextOnOwnThread(files);
  reach(options, "context");
  // The toolkit alone would only say "cannot open display:", and only after the engine started.
  const std::string display = envOf("DISPLAY");
  const std::string noDisplayHint =
      " Where there is no desktop, start it on a virtual display from its source folder: "
      "bash scripts/run-virtual-display.sh --no-install";
  if (display.empty())
    fatal(context.identity.productName +
          " needs a display to show its window, and there is none here (DISPLAY is not set)." + noDisplayHint);
  // The notch panel places its window where only X11 lets a program put one.
  gdk_set_allowed_backends("x11");
  // The program's name, whatever its executable is called: the windows' class (WM_CLASS
  // "velmora", "Velmora") is made from it, and the desktop entry's StartupWMClass names that.
  g_set_prgname(context.identity.packageName.c_str());
  // A display named that does not answer (a virtual display that has ended, a forwarding that
  // is gone) is tried once here; the toolkit opens its own when it starts.
  if (GdkDisplay* tried = gdk_display_open(display.c_str()))
    gdk_display_close(tried);
  else
    fatal(context.identity.productName + " needs a display to show its window, and the one DISPLAY names (" +
          display + ") does not answer." + noDisplayHint);

  ShellApp app(context);
  app.setDefaultIcon(windowIconPng());
  app.setConsoleToStdout(options.consoleToStdout);
  app.setTestScript(options.testScript);
  app.setReached(options.reached);
  auto running = std::make_shared<Running>();
  running->notchHost = std::make_shared<GtkNotchHost>(app);
  running->notch = std::make_shared<notch::NotchPanel>(running->notchHost, [] { return std::chrono::steady_clock::now(); });

  CommandDispatcher dispatcher(
      [running](const std::string& label) -> Outcome<EngineInfo> {
        // The call keeps the state alive while it waits, even through an exit.
        auto engine = running->engine;
        if (!engine) return refuse(kEngineExitedText);
        return engineCommand(label, engine->ready());
      },
      running->notch, [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  app.setCommandHandler([&dispatcher](Invocation inv) { return dispatcher.handle(std::move(inv)); });
  app.setFirstInstance([running, &options](ShellApp& a) { return startEngine(a.context(), *running, options); });
  app.setSetup([running, &options](ShellApp& a) { return setup(a, *running, options); });
  app.setWaitingToSave([running] {
    if (auto marked = markSavingBeforeQuit(running->dataDir); !marked)
      std::fprintf(stderr, "%s\n", marked.error().c_str());
  });
  app.setKeptWriting([] { unmarkSavingBeforeQuit(); });
  // An orderly end lets the engine close its server and remove its locator file first.
  app.setShutdown([running] {
    if (running->engine) running->engine->stop();
  });
  return app.run(argc, argv);
}

}  // namespace velmora::desktop
