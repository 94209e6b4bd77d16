#include "webview/shell_app.hpp"

#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/gpu_devices.hpp"
#include "asset_cache/navigation.hpp"
#include "bundle/permissions.hpp"
#include "commands/engine_command.hpp"
#include "webview/gpu_probe.hpp"
#include "webview/native_ops.hpp"
#include "webview/page_scheme.hpp"
#include "webview/terminal_signals.hpp"

namespace velmora::desktop {

namespace {

using json = nlohmann::json;

constexpr const char* kNotOurPageText = "This page cannot call the desktop program.";

// The page's promise resolves with this text: {"ok":true,"value":V} or {"ok":false,"error":T}.
std::string envelope(const Outcome<std::string>& outcome) {
  if (outcome) return "{\"ok\":true,\"value\":" + *outcome + "}";
  json j;
  j["ok"] = false;
  j["error"] = outcome.error();
  return j.dump();
}

struct WindowLink {
  ShellApp* app;
  ShellWindow* window;
};

// The page's "quit-cancelled" says what kept the program running: {"sentence":S,"reason":R}.
KeptRunning keptRunning(const json& args) {
  KeptRunning kept;
  if (!args.contains("payload") || !args["payload"].is_object()) return kept;
  const json& p = args["payload"];
  if (p.contains("sentence") && p["sentence"].is_string()) kept.sentence = p["sentence"].get<std::string>();
  if (p.contains("reason") && p["reason"].is_string()) kept.reason = p["reason"].get<std::string>();
  return kept;
}

// The page's "quit-held" says whether it is saving the open message: {"message":true}.
bool savingMessage(const json& args) {
  if (!args.contains("payload") || !args["payload"].is_object()) return false;
  const json& p = args["payload"];
  return p.contains("message") && p["message"] == true;
}

Outcome<std::string> done(const Done& d) {
  if (!d) return refuse(d.error());
  return std::string("null");
}

}  // namespace

ShellApp::ShellApp(const AppContext& context) : context_(context) {
  app_ = gtk_application_new(context.identity.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // Told before "startup", whose own first step (the toolkit's start) takes a while.
  g_signal_connect(app_, "notify::is-registered", G_CALLBACK(registered), this);
  g_signal_connect(app_, "startup", G_CALLBACK(startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(activate), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(shutdown), this);
  // The session's end is announced first, so an open composition can still be saved.
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "query-end", G_CALLBACK(queryEnd), this);
  QuitGuardHooks hooks;
  hooks.ask = [this](bool quietly) {
    emitTo(kMainWindowLabel, kQuitRequestedEvent, quietly ? R"({"quietly":true})" : "null");
  };
  hooks.quit = [this] { g_application_quit(G_APPLICATION(app_)); };
  // The composition that kept the program running is in the mail window: bring it forward.
  hooks.stay = [this] {
    if (auto* main = window(kMainWindowLabel)) main->presentNow();
  };
  hooks.discard = [this] { emitTo(kMainWindowLabel, kQuitDiscardEvent, "null"); };
  hooks.tell = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  };
  hooks.waitingToSave = [this] {
    if (waitingToSave_) waitingToSave_();
  };
  hooks.now = [] { return std::chrono::steady_clock::now(); };
  quitGuard_ = std::make_unique<QuitGuard>(std::move(hooks));
}

ShellApp::~ShellApp() {
  windows_.clear();
  if (web_) g_object_unref(web_);
  g_object_unref(app_);
}

void ShellApp::onMainThread(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

int ShellApp::run(int argc, char** argv) {
  GApplication* g = G_APPLICATION(app_);
  // A launch while the one instance is ending (its window gone, its engine stopping) is handed to
  // a process that answers no more: the bus tells so once that process has left, and the name is
  // free then. This launch becomes the one instance instead of ending without a window, since it
  // is the user's latest word. Each round means an instance ended, so the rounds are finite.
  for (;;) {
    GError* error = nullptr;
    if (g_application_register(g, nullptr, &error)) break;
    bool ownerLeft = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
    if (!ownerLeft) {
      std::fprintf(stderr, "Failed to register: %s\n", error->message);
      g_error_free(error);
      return 1;
    }
    g_error_free(error);
  }
  return g_application_run(g, argc, argv);
}

// Registration tells whether this process is the program's one instance; GApplication says so
// before it starts the toolkit. A second launch is handed to the first and starts nothing here.
void ShellApp::registered(GObject*, GParamSpec*, gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  GApplication* g = G_APPLICATION(app->app_);
  if (!g_application_get_is_registered(g) || g_application_get_is_remote(g) || !app->firstInstance_) return;
  auto early = std::move(app->firstInstance_);
  app->firstInstance_ = nullptr;
  if (auto ok = early(*app); !ok) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", ok.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

void ShellApp::startup(GApplication*, gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  app->reach("toolkit");
  // Only the first instance gets here; a second launch is handed to it as "activate".
  // Without a graphics device node the answer is known at once, and no window waits for the GL
  // devices. They are listed all the same, on a thread of their own beside the rest of the start:
  // that loads the system's EGL driver, which the web context otherwise loads on this thread as it
  // starts the web process, in the way of the page.
  auto nodes = graphicsDeviceNodes("/dev");
  app->softwareDrawing_ = std::async(std::launch::async, [nodes] {
    auto devices = glDeviceExtensions();
    return desktop::onlySoftwareDrawing(nodes, [&] { return devices; });
  });
  if (nodes.empty()) app->softwareDrawingKnown_ = desktop::onlySoftwareDrawing(nodes, glDeviceExtensions);
  // Pages keep their local storage (preferences) between runs, in the user's data home under
  // the program's name; the engine's data directory is left to the engine.
  app->web_ = webkit_web_context_new();
  registerPageScheme(app->web_, app->context_);
  app->reach("web-context");
  // Pages never save files themselves (the engine saves attachments), so nothing a page or a
  // mail body starts can write into the user's folders.
  auto cancel = +[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); };
  g_signal_connect(app->web_, "download-started", G_CALLBACK(cancel), nullptr);
  if (!app->icon_.empty()) {
    GInputStream* in =
        g_memory_input_stream_new_from_data(app->icon_.data(), static_cast<gssize>(app->icon_.size()), nullptr);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
    g_object_unref(in);
  }

  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer a) { static_cast<ShellApp*>(a)->requestQuit(); }),
                   app);
  g_action_map_add_action(G_ACTION_MAP(app->app_), G_ACTION(quit));
  g_object_unref(quit);
  const char* quitKeys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app->app_, "app.quit", quitKeys);
  // SIGTERM (the session or a service manager ending the program) quits as Ctrl+Q does. A
  // terminal's signals are held blocked where the web processes are started, so they reach this
  // program alone, on a thread that waits for them; a quit from there may have nobody at the window.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer a) -> gboolean {
        static_cast<ShellApp*>(a)->requestQuit();
        return G_SOURCE_CONTINUE;
      },
      app);
  onTerminalSignal([app](int sig) {
    QuitAsker asker = sig == SIGINT ? QuitAsker::Interrupt : QuitAsker::HangUp;
    onMainThread([app, asker] { app->quitGuard_->fromTerminal(asker); });
  });

  // The hidden mail window must not end the application when no window is visible.
  g_application_hold(G_APPLICATION(app->app_));

  // Clicking a notification brings the mail window forward, also from hidden.
  app->notifications_ = std::make_unique<DesktopNotifications>(
      g_application_get_dbus_connection(G_APPLICATION(app->app_)), app->context_.identity.productName,
      app->context_.identity.identifier, [app] {
        if (auto* main = app->window(kMainWindowLabel)) main->presentNow();
      });

  if (app->setup_) {
    if (auto ok = app->setup_(*app); !ok) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", ok.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
}

void ShellApp::activate(GApplication*, gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  // The first activation is the start itself. A later one is a second launch of the program,
  // handed to this instance: bring the mail window back, as reopening the application does.
  if (!app->activated_) {
    app->activated_ = true;
    return;
  }
  if (auto* main = app->window(kMainWindowLabel)) main->show();
}

void ShellApp::requestQuit() { quitGuard_->request(); }

void ShellApp::quitAtOnce() { g_application_quit(G_APPLICATION(app_)); }

void ShellApp::queryEnd(GtkApplication*, gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  if (app->sessionInhibit_) return;
  app->sessionInhibit_ = gtk_application_inhibit(app->app_, nullptr, GTK_APPLICATION_INHIBIT_LOGOUT, "Saving your draft");
  app->quitGuard_->request(false, [app] {
    if (app->sessionInhibit_) gtk_application_uninhibit(app->app_, app->sessionInhibit_);
    app->sessionInhibit_ = 0;
  });
}

void ShellApp::shutdown(GApplication*, gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  if (app->shutdown_) app->shutdown_();
  app->notifications_.reset();
}

bool ShellApp::onlySoftwareDrawing() {
  if (!softwareDrawingKnown_) softwareDrawingKnown_ = softwareDrawing_.valid() && softwareDrawing_.get();
  return *softwareDrawingKnown_;
}

ShellWindow* ShellApp::createWindow(const WindowConfig& config, NavigationFilter filter) {
  auto window = std::make_unique<ShellWindow>(app_, web_, config, std::move(filter), consoleToStdout_, testScript_,
                                              onlySoftwareDrawing());
  ShellWindow* w = window.get();
  auto* link = new WindowLink{this, w};
  g_signal_connect_data(
      w->contentManager(), "script-message-with-reply-received::velmora", G_CALLBACK(scriptMessage), link,
      +[](gpointer p, GClosure*) { delete static_cast<WindowLink*>(p); }, GConnectFlags(0));
  // A new page in the mail window starts without listeners; the old page's go with it.
  if (w->label() == kMainWindowLabel)
    g_signal_connect(w->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* app = static_cast<ShellApp*>(self);
                       if (event == WEBKIT_LOAD_STARTED) app->reach("load-started");
                       if (event != WEBKIT_LOAD_COMMITTED) return;
                       app->reach("load-committed");
                       app->quitGuard_->pageReplaced();
                     }),
                     this);
  windows_.push_back(std::move(window));
  return w;
}

ShellWindow* ShellApp::window(std::string_view label) {
  // A window the display destroyed is no longer one to reach.
  for (auto& w : windows_)
    if (w->label() == label && w->window()) return w.get();
  return nullptr;
}

void ShellApp::emitAll(std::string_view event, std::string_view payloadJson) {
  for (auto& w : windows_) w->deliver(event, payloadJson);
}

void ShellApp::emitTo(std::string_view label, std::string_view event, std::string_view payloadJson) {
  if (auto* w = window(label)) w->deliver(event, payloadJson);
}

gboolean ShellApp::scriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  // Answers may come from another thread (the `engine` command); they are handed back to the
  // user-interface thread, and answered once.
  auto respond = [reply, js](Outcome<std::string> outcome) {
    std::string text = envelope(outcome);
    onMainThread([reply, js, text] {
      JSCValue* answer = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  link->app->handleMessage(*link->window, text, respond);
  return TRUE;
}

void ShellApp::handleMessage(ShellWindow& window, const std::string& text, Responder respond) {
  // Commands are taken only from our own pages, and only with this view's secret.
  if (!isAssetOriginPage(window.currentUrl())) return respond(refuse(kNotOurPageText));
  json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("secret") || message["secret"] != window.secret() ||
      !message.contains("cmd") || !message["cmd"].is_string())
    return respond(refuse(kNotOurPageText));
  std::string name = message["cmd"].get<std::string>();
  std::string args = message.contains("args") ? message["args"].dump() : "{}";

  if (name.starts_with("shell:")) return runShellOperation(window, name, args, respond);
  Invocation inv{name, args, window.label(), respond};
  if (!commands_ || !commands_(std::move(inv))) respond(refuse(unknownCommandText(name)));
}

void ShellApp::runShellOperation(ShellWindow& window, const std::string& name, const std::string& argsJson,
                                 Responder respond) {
  ShellOperation op;
  if (!shellOperationNamed(name, op)) return respond(refuse(unknownCommandText(name)));
  if (!permitted(window.label(), op)) return respond(refuse(kRefusedOperationText));
  json args = json::parse(argsJson, nullptr, false);
  if (!args.is_object()) args = json::object();
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };

  switch (op) {
    case ShellOperation::EventListen:
    case ShellOperation::EventUnlisten: {
      // Listeners live in the page; the shell delivers every event to every page of ours.
      auto event = text("event");
      if (!event) return respond(refuse("An event name is needed."));
      if (*event == kQuitRequestedEvent && window.label() == kMainWindowLabel)
        quitGuard_->listening(op == ShellOperation::EventListen);
      return respond(std::string("null"));
    }
    case ShellOperation::EventEmit: {
      auto event = text("event");
      if (!event) return respond(refuse("An event name is needed."));
      if (window.label() == kMainWindowLabel) {
        if (*event == kQuitReadyEvent) quitGuard_->ready();
        if (*event == kQuitHeldEvent) quitGuard_->held(savingMessage(args));
        if (*event == kQuitCancelledEvent) quitGuard_->cancelled(keptRunning(args));
        if (*event == kQuitWithdrawnEvent) {
          quitGuard_->withdrawn();
          if (keptWriting_) keptWriting_();
        }
      }
      std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
      emitAll(*event, payload);
      return respond(std::string("null"));
    }
    case ShellOperation::OpenUrl: {
      auto url = text("url");
      if (!url || !openerUrlAllowed(*url)) return respond(refuse(kRefusedUrlText));
      return respond(done(openWithSystem(*url)));
    }
    case ShellOperation::Notify: {
      auto title = text("title");
      if (!title) return respond(refuse("A notification needs a title."));
      if (!notifications_) return respond(refuse("Notifications are not available."));
      // While the mail window is not the active one, it also asks for attention until it is.
      return notifications_->show(*title, text("body").value_or(""), text("sound"), [this, respond](Done shown) {
        if (shown)
          if (auto* main = this->window(kMainWindowLabel)) main->demandAttention();
        respond(done(shown));
      });
    }
    case ShellOperation::NotificationPermission:
      return respond(std::string("\"granted\""));
    case ShellOperation::SetBadgeCount: {
      std::optional<long long> count;
      if (args.contains("count") && args["count"].is_number_integer()) count = args["count"].get<long long>();
      return respond(done(
          setBadgeCount(g_application_get_dbus_connection(G_APPLICATION(app_)), context_.identity.identifier, count)));
    }
    case ShellOperation::SetWindowTheme:
      return respond(done(setWindowTheme(text("theme"))));
    case ShellOperation::PopupMenu: {
      std::vector<MenuItem> items;
      if (args.contains("items") && args["items"].is_array())
        for (const auto& item : args["items"]) {
          if (!item.is_object()) continue;
          MenuItem m;
          if (item.contains("id") && item["id"].is_string()) m.id = item["id"].get<std::string>();
          if (item.contains("text") && item["text"].is_string()) m.text = item["text"].get<std::string>();
          if (item.contains("enabled") && item["enabled"].is_boolean()) m.enabled = item["enabled"].get<bool>();
          if (item.contains("accelerator") && item["accelerator"].is_string())
            m.accelerator = item["accelerator"].get<std::string>();
          items.push_back(std::move(m));
        }
      // A point of the page where the menu opens; without one it opens at the pointer.
      std::optional<ViewPoint> at;
      auto coordinate = [&](const char* key) -> std::optional<int> {
        if (!args.contains(key) || !args[key].is_number()) return std::nullopt;
        double v = args[key].get<double>();
        if (!(v > -1e6 && v < 1e6)) return std::nullopt;
        return static_cast<int>(v);
      };
      if (auto x = coordinate("x"), y = coordinate("y"); x && y) at = ViewPoint{*x, *y};
      return popupMenu(window.window(), GTK_WIDGET(window.view()), items, at, [respond](std::optional<std::string> id) {
        respond(id ? json(*id).dump() : std::string("null"));
      });
    }
    case ShellOperation::Quit:
      requestQuit();
      return respond(std::string("null"));
    case ShellOperation::StartWindowDrag:
      // A press already released starts nothing; the page is not told apart.
      startWindowDrag(window.window(), window.heldPress());
      return respond(std::string("null"));
  }
}

}  // namespace velmora::desktop
