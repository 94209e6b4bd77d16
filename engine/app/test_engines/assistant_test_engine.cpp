// A test-only engine for the browser tests of the assistant: the engine's route table behind its
// guard on loopback, over a real encrypted store holding one IMAP account with one conversation
// that asks for something, with the assistant switched on and pointed at the fake hosted service
// running in this process. The shipped engine keeps the service's address; nothing here is
// reachable from it.
//
//   assistant_test_engine DATA_DIR PAGE_ORIGIN
//
// Prints the engine's handshake line {"port", "token", "threadId"}; GET /test/hosted-requests
// answers what the fake service was asked. Ends at the end of standard input.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/routes_with_mcp.hpp"
#include "testing/pending_routes.hpp"
#include "testing/unavailable_services.hpp"
#include "assistant/assistant_service.hpp"
#include "assistant/settings.hpp"
#include "assistant/store_proposals.hpp"
#include "testing/fake_hosted_service.hpp"
#include "core/events/events.hpp"
#include "core/keys/memory_keychain.hpp"
#include "core/store/store.hpp"
#include "planner/planner.hpp"
#include "sync/syncer/syncer.hpp"
#include "testing/test_engine.hpp"
#include "testing/test_store.hpp"

using namespace velmora;
using J = nlohmann::json;

namespace {

const std::string kAccount = "acc-assistant1";
const std::string kEmail = "me@example.com";
const std::string kToken = "ASSISTANTENGINETOKEN234";

Status exec(Store& store, const std::string& sql) {
  auto c = store.writer();
  auto r = c->exec(sql);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return velmora::testing::engineFailed("usage: assistant_test_engine DATA_DIR PAGE_ORIGIN");
  auto opened = velmora::testing::openTestStore(argv[1]);
  if (!opened) return velmora::testing::engineFailed(opened.error().text());
  std::unique_ptr<Store> store = std::move(*opened);

  Account account{kAccount, "Me", kEmail, "imap", "oklch(0.5 0.1 200)", std::nullopt};
  AccountSettings settings;
  settings.authType = "password";
  settings.email = kEmail;
  settings.username = kEmail;
  if (auto made = store->CreateAccount(account, settings); !made) return velmora::testing::engineFailed(made.error().text());
  for (auto [path, role] : std::vector<std::pair<std::string, std::string>>{{"INBOX", "inbox"}, {"Sent", "sent"}})
    if (auto put = exec(*store, "INSERT OR IGNORE INTO mailboxes (id, account_id, name, role, position, path) VALUES ('" +
                                    kAccount + "/" + path + "', '" + kAccount + "', '" + path + "', '" + role +
                                    "', 0, '" + path + "')");
        !put)
      return velmora::testing::engineFailed(put.error().text());

  incomingMessage in;
  in.accountId = kAccount;
  in.mailboxId = kAccount + "/INBOX";
  in.uid = 1;
  in.message.messageId = "<report@example.com>";
  in.message.threadKey = in.message.messageId;
  in.message.subject = "Quarterly report";
  in.message.sender = Address{"Ann", "ann@example.com"};
  in.message.to = {Address{"Me", kEmail}};
  in.message.date = std::chrono::system_clock::now() - std::chrono::hours(2);
  in.message.body = "Could you send the quarterly report by Friday?";
  auto added = store->addMessage(in);
  if (!added) return velmora::testing::engineFailed(added.error().text());
  const std::string threadId = added->threadId;

  auto keychain = std::make_shared<MemoryKeychain>();
  if (auto put = keychain->write(kKeychainService, assistant::kTokenItem, "test-access-token-0123456789"); !put)
    return velmora::testing::engineFailed(put.error().text());
  if (auto put = keychain->write(kKeychainService, assistant::kSettingsItem, R"({"enabled":true})"); !put)
    return velmora::testing::engineFailed(put.error().text());

  // Every question about the conversation is answered with one task.
  assistant::testing::FakeHostedService fake([threadId](const assistant::testing::SeenCall&) {
    return assistant::testing::json200(
        {{"text", "Ann asks for the quarterly report by Friday."},
         {"sourceIDs", {threadId}},
         {"suggestions", {{{"kind", "task"}, {"title", "Send the quarterly report"}, {"sourceID", threadId}}}}});
  });
  assistant::HostedService hosted(assistant::testing::kServiceBase, fake.clientOptions(), std::chrono::seconds(10));

  Syncer syncer(*store, keychain, Syncer::Callbacks{}, false);
  planner plan(*store, syncer, web::Client(planner::clientOptions()),
               [](const std::string&) { return Result<std::string>(std::unexpected(Error("no calendar here"))); },
               "https://127.0.0.1:9");
  assistant::StoreProposals proposals(*store);
  assistant::AssistantConfig config;
  config.store = store.get();
  config.keychain = keychain;
  config.service = &hosted;
  config.proposals = &proposals;
  config.planner = &plan;
  config.calendarRoutes = [&plan](http::Router& r) { plan.calendarRoutes(r); };
  assistant::AssistantService service(std::move(config));

  Events hub;
  RouteServices services;
  UnavailableMailChanges noChanges;
  UnavailableAttachmentOpener noOpener;
  services.changes = &noChanges;
  services.opener = &noOpener;
  services.standIns = registerPendingRoutes;
  services.assistant = &service;
  services.plannerRoutes = [&plan](http::Router& r) { plan.routes(r); };
  http::Router router = routesWithMCP(*store, syncer, hub, services);
  router.handle("GET", "/test/hosted-requests", [&fake](http::ResponseWriter& w, http::Request&) {
    J log = J::array();
    for (const auto& c : fake.calls()) log.push_back({{"method", c.method}, {"path", c.path}, {"body", c.json()}});
    velmora::testing::answerJson(w, log);
  });
  return velmora::testing::serveTestEngine(router, argv[2], kToken, {{"threadId", threadId}});
}
