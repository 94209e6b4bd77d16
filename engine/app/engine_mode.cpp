#include "app/engine_mode.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/descriptor_limit.hpp"
#include "core/http/connection_cap.hpp"
#include "app/environment.hpp"
#include "app/handshake.hpp"
#include "app/request_limits.hpp"
#include "app/routes_with_mcp.hpp"
#include "app/services.hpp"
#include "app/stdin_watcher.hpp"
#include "app/stop_signals.hpp"
#include "app/store_services.hpp"
#include "assistant/assistant_service.hpp"
#include "assistant/planner_day_events.hpp"
#include "assistant/store_proposals.hpp"
#include "core/attachments/open_hooks.hpp"
#include "core/base/log.hpp"
#include "core/events/events.hpp"
#include "core/http/guard.hpp"
#include "core/http/router.hpp"
#include "core/http/server.hpp"
#include "core/keys/attachment_crypto.hpp"
#include "core/directories/data_dir.hpp"
#include "core/directories/engine_lock.hpp"
#include "core/directories/private_dir.hpp"
#include "core/keys/process_keychain.hpp"
#include "core/random/random.hpp"
#include "core/keys/storage_key.hpp"
#include "core/store/quiet_release.hpp"
#include "core/store/store.hpp"
#include "core/https_client/https_client.hpp"
#include "writes/write_records.hpp"
#include "planner/linear/linear_import.hpp"
#include "sync/compose/recipients.hpp"
#include "sync/google/sign_in.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

namespace {

template <class T>
T orFatal(Result<T> r) {
  if (!r) fatal(r.error().text());
  return std::move(*r);
}

void orFatal(const Status& s) {
  if (!s) fatal(s.error().text());
}

std::string chooseDataDir() {
  std::string dir = envValue("VELMORA_DATA_DIR");
  if (!dir.empty()) return dir;
  return orFatal(userDataHome()) + "/" + kDataDirName;
}

}  // namespace

void runEngineMode() {
  // Everything the engine creates is private to the user.
  ::umask(077);
  // A peer that went away must show up as a failed write, not end the engine.
  std::signal(SIGPIPE, SIG_IGN);
  // Stop requests end the engine through its stopping steps (see onStopSignal below).
  holdStopSignals();
  const std::size_t descriptorLimit = raiseDescriptorLimit();

  const bool demo = envSwitch("VELMORA_SEED");

  std::string dataDir = chooseDataDir();
  orFatal(privateDir(dataDir));
  // Before anything else reads or writes in the folder: a second engine on it goes no further.
  orFatal(holdEngineLock(dataDir));

  // Decided before the key is read, so a demo run never reaches the session's real keychain.
  if (envSwitch("VELMORA_FAKE_KEYCHAIN")) {
    if (!demo) fatal("fake keyring is restricted to seeded demo mode");
    useMemoryKeychain();
  }

  std::vector<uint8_t> key = orFatal(storageKey(dataDir));
  // The long-lived services live until the process ends; they are never freed, since sync loops
  // and requests may still be running when it does.
  Store* store = orFatal(OpenEncryptedStore(dataDir + "/velmora.db", key, attachmentKey)).release();
  if (demo) orFatal(store->Seed(std::chrono::system_clock::now()));
  store->proposalChecks.recipients = [](std::string_view field) -> Status {
    if (auto r = compose::recipients(field); !r) return fail(r.error());
    return {};
  };
  store->proposalChecks.meeting = [](std::string_view payload, const std::string&) {
    meetingInput m;
    return json::decode(payload, m) && validMCPMeeting(m);
  };

  // A list or search of a large mailbox leaves tens of megabytes in the store's caches: kept
  // while the user works, given back a few seconds after the last such read. Never freed, like
  // the store.
  auto* quiet = new QuietRelease([store] { store->ReleaseMemory(); }, std::chrono::seconds(3));
  store->afterLargeRead = [quiet] { quiet->note(); };

  std::thread([store] {
    if (auto cleaned = store->CleanFiles(); !cleaned) logf("cleaning attachment files: {}", cleaned.error().text());
  }).detach();

  // Marking and revealing opened attachments; VELMORA_NO_REVEAL "1" turns the reveal off.
  OpenHooks openHooks = defaultOpenHooks();

  auto* events = new Events();
  // One job per stored IMAP account; the keychain chosen above (the in-memory one in demo mode)
  // is the one every account operation uses.
  auto* syncer = new Syncer(*store, processKeychain(),
                            Syncer::Callbacks{
                                [events] { events->Publish(); },
                                [events] { events->Progress(); },
                                [events](const std::vector<NewMail>& list) { events->Mail(list); },
                            },
                            demo);
  for (const std::string& accountId : orFatal(store->IMAPAccounts())) syncer->Start(accountId);

  // The server is made now so that its listener is bound before the handshake; its handler (the
  // guarded route table) is put in place below, before anything is served. Early connections
  // wait in the listen queue.
  http::ServerLimits limits = engineRequestLimits();
  limits.maxConnections = http::connectionCapFor(descriptorLimit);
  // Never destroyed: the process ends without unwinding while sync loops may still run.
  auto* server = new http::Server(http::Handler{}, limits);
  std::string port = envValue("VELMORA_PORT");
  orFatal(server->listen("127.0.0.1:" + (port.empty() ? std::string("0") : port)));

  std::string token = envValue("VELMORA_TOKEN");
  if (token.empty()) token = orFatal(randomBase32(26));

  std::vector<std::string> origins = http::desktopOrigins();
  for (std::string& origin : splitOrigins(envValue("VELMORA_ORIGINS"))) origins.push_back(std::move(origin));

  // The protocol service's planner; the route table gets one of its own below. The Calendar API
  // is where the syncer's Google settings say Google is.
  auto newPlanner = [store, syncer] {
    return std::make_shared<planner>(*store, *syncer, web::Client(planner::clientOptions()),
                                     planner::syncerCalendarToken(*syncer),
                                     syncer->config().google.endpoints.calendarApi,
                                     planner::syncerCalendarTokenRefused(*syncer));
  };
  auto plan = newPlanner();
  mcpManager::Config agent;
  agent.store = store;
  agent.sy = syncer;
  agent.plan = plan;
  agent.dir = dataDir;
  agent.remoteNextURL = std::string(kHostedServiceBase) + "/api/connector/next";
  agent.remoteResultURL = std::string(kHostedServiceBase) + "/api/connector/result";
  agent.onWrite = [events] { events->Tools(); };
  agent.demo = demo;
  agent.remoteToken = []() -> Result<std::string> {
    auto token = processKeychain()->read(kKeychainService, "ai-managed-access-v1");
    if (token) return token;
    if (token.error().is(kKeychainItemMissing)) return std::string();
    return fail(problem("Unlock this computer's keyring to use the Brisel MCP connection."));
  };
  // Never freed, like the other long-lived services.
  auto* mcp = new mcpManager(std::move(agent));
  if (mcp->enabled())
    orFatal(mcp->setEnabled(true));
  else
    mcp->clearLocator();  // left by an engine that did not stop in order
  if (mcp->remoteEnabled()) mcp->refreshRemote();

  writeHandshake(server->port(), token);

  auto* routeServices = new StoreRouteServices(*store, std::move(openHooks));
  RouteServices services = routeServices->services();
  // Lives until the process ends, like the router whose handlers use it.
  auto routePlanner = newPlanner();
  services.plannerRoutes = [routePlanner](http::Router& r) { routePlanner->routes(r); };
  services.agentSettings = [mcp](http::Router& r) { mcp->routes(r); };
  auto* router = new http::Router();
  // One lock serialises all Linear work of the HTTP interface (the route table's planner's);
  // calls to Linear are bounded to 30 s, never follow redirects and read no error bodies.
  std::mutex* linearMu = &routePlanner->linearMu;
  web::ClientOptions linearWeb;
  linearWeb.timeout = std::chrono::seconds(30);
  linearWeb.bodyOnlyOn2xx = true;
  auto* linearClient = new web::Client(linearWeb);
  services.linear = new LinearImport(*store, processKeychain(), *linearClient, kLinearBase, *linearMu, demo);
  services.google = new GoogleOAuth(*syncer);  // kept for the process's life, like the router
  // The hosted assistant service: its host is compiled in, its calls bounded by its client.
  // It reads today's calendar for a brief through a planner of its own.
  auto* hosted = new assistant::HostedService(kHostedServiceBase);
  // The assistant's own planner serves its calendar work and today's events for a brief.
  auto assistantPlanner = newPlanner();
  services.assistant = new assistant::AssistantService(assistant::AssistantConfig{
      .store = store,
      .keychain = processKeychain(),
      .service = hosted,
      .demo = demo,
      .refreshRemote = [mcp] { mcp->refreshRemote(); },
      .disconnectRemote = [mcp] { mcp->disconnectRemote(); },
      .proposals = new assistant::StoreProposals(*store),
      .dayEvents = new assistant::PlannerDayEvents(assistantPlanner),
      .wake = [syncer](const std::string& accountId) { syncer->Wake(accountId); },
      .saveDraft = [syncer](const Draft& draft) { return syncer->SaveDraft(draft); },
      .send = [syncer](const Draft& draft) { return syncer->Send(draft); },
      .fileThread = [syncer](std::stop_token stop, const std::string& accountId, const std::string& threadId,
                             const std::string& folder,
                             bool move) { return syncer->fileThread(stop, accountId, threadId, folder, move); },
      .planner = assistantPlanner.get(),
      .calendarRoutes = [assistantPlanner](http::Router& r) { assistantPlanner->calendarRoutes(r); },
      .changed = [events] { events->Publish(); },
  });
  routesWithMCP(*router, *store, *syncer, *events, std::move(services));
  server->setHandler(http::withAuth(std::move(origins), "Bearer " + token, router->handler()));

  if (stdinIsPipe()) watchStdin([server] { server->close(); });
  onStopSignal([server] { server->close(); });

  Status served = server->serve();
  mcp->close();
  // The process ends without closing the store, so the log is emptied into the database here.
  if (auto moved = store->CheckpointLog(true); !moved) logf("checkpointing the store: {}", moved.error().text());
  if (!served) fatal(served.error().text());
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace velmora
