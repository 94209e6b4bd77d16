// The direct-write pipeline: permission, strict validation into one canonical form, and the
// ledger that runs each request id's write at most once and answers replays from its receipt.
#include "core/store/mail_queries.hpp"
#include "core/store/store.hpp"
#include "mcp/mcp_manager.hpp"
#include "writes/write_records.hpp"

namespace velmora {

namespace {

// The answer to a direct write and also the JSON kept in the ledger's result column, so a change
// to its fields must still decode rows stored earlier. Status is "completed" or "unknown".
struct writeReceipt {
  std::string requestId, status;
  // Holds the executor's JSON as it is, so it nests as an object such as {"accepted":true} and not
  // as a quoted string.
  json::Raw result;
  std::string message;
  void describe(json::Fields& f) {
    f("requestId", requestId)("status", status)("result", result, json::omitEmpty)("message", message, json::omitEmpty);
  }
};

json::Encoded unknownReceipt(const std::string& requestId, const char* message) {
  return json::encode(writeReceipt{requestId, "unknown", {}, message});
}

}  // namespace

// When the context carries its own remote permission, that value and the remote switch decide, and
// the local switches are not consulted. directWrite asks twice, so a permission withdrawn in
// between still stops the write.
bool mcpManager::mayWrite(const ToolContext& ctx) {
  if (ctx.remoteWrite) return *ctx.remoteWrite && remoteEnabled();
  return enabled() && writeEnabled();
}

Result<json::Encoded> mcpManager::directWrite(const ToolContext& ctx, const std::string& tool,
                                              std::string_view arguments) {
  if (!mayWrite(ctx)) return fail(requestInvalid().also(kWritesDisabled).wrap(kWritesDisabled.text));
  auto decoded = decodeMCPWrite(tool, arguments);
  if (!decoded) return fail(decoded.error());
  const std::string& id = decoded->requestId;
  const std::string& canonical = decoded->canonical;

  std::int64_t known = 0;
  {
    Conn c = store().writer();
    auto count = c->one<std::int64_t>("SELECT COUNT(*) FROM mcp_write_requests WHERE request_id = ?", id);
    if (!count) return fail(count.error());
    known = *count;
  }
  // A known id skips the target check because its write may already have changed the target. A
  // replayed delete_task, for example, would fail with item not found and never reach its stored
  // receipt.
  if (known == 0) {
    if (auto target = validateMCPWriteTarget(tool, canonical); !target) return fail(target.error());
  }

  const std::string hash = writeArgumentHash(tool, canonical);
  bool owner = false;
  {
    std::string stamp = mailread::timeText(now());
    Conn c = store().writer();
    // This insert is the claim: of several calls with one id, just one sees a changed row and
    // becomes the owner. The row starts as 'unknown' with an empty result before anything is
    // written, so an interruption still leaves a trace that the write may have begun.
    auto inserted = c->run(
        "INSERT INTO mcp_write_requests (request_id, tool, argument_hash, state, result, created_at, updated_at) "
        "VALUES (?, ?, ?, 'unknown', '', ?, ?) ON CONFLICT(request_id) DO NOTHING",
        id, tool, hash, stamp, stamp);
    if (!inserted) return fail(inserted.error());
    owner = *inserted == 1;
  }

  if (owner) {
    // Both early returns leave the claimed row with an empty result, so repeating the id gets the
    // "already started" answer and does not run the write.
    if (ctx.ended())
      return unknownReceipt(id, "Write stopped before completion; inspect its target before another action.");
    if (!mayWrite(ctx)) return unknownReceipt(id, "Write permission was revoked. No automatic retry will run.");
    auto ran = dispatchMCPWrite(ctx, tool, canonical);
    // Called whatever the outcome, since a write that reported an error may still have changed
    // something.
    notifyWrite();
    json::Encoded receipt =
        ran ? json::encode(writeReceipt{id, "completed", json::Raw{ran->text}, ""})
            : unknownReceipt(id,
                             "The write outcome could not be confirmed. Inspect the target before taking further "
                             "action; do not retry with a new requestId.");
    // Decoding the receipt again gives its status for the state column, so the column and the
    // stored JSON agree.
    writeReceipt stored;
    (void)json::decode(receipt.text, stored);
    Conn c = store().writer();
    auto updated = c->run("UPDATE mcp_write_requests SET state = ?, result = ?, updated_at = ? WHERE request_id = ?",
                          stored.status, receipt.text, mailread::timeText(now()), id);
    if (!updated || *updated != 1)
      return unknownReceipt(id, "The write ran but its receipt could not be stored. Inspect the target; do not retry.");
    return receipt;
  }

  std::string storedHash, result;
  {
    Conn c = store().writer();
    auto row = c->query("SELECT argument_hash, result FROM mcp_write_requests WHERE request_id = ?", id);
    if (!row) return fail(row.error());
    auto more = row->step();
    if (!more) return fail(more.error());
    if (!*more) return fail(sql::noRows());
    storedHash = row->text(0);
    result = row->text(1);
  }
  // The hash covers the tool as well as the arguments, so an id used for create_draft cannot fetch
  // that receipt through send_email.
  if (storedHash != hash) return fail(invalidRequest("requestId already belongs to different write arguments"));
  // An empty result means the owner is still running or ended without storing a receipt, and the
  // two cannot be told apart here.
  if (result.empty())
    return unknownReceipt(id,
                          "This write already started. Inspect the mailbox/calendar/tasks before taking further "
                          "action. Do not retry with a new requestId.");
  // The decode only proves that the stored text is a readable receipt; the answer is the stored
  // text itself, unchanged.
  writeReceipt replay;
  if (!json::decode(result, replay)) return fail(requestInvalid());
  return json::Encoded{result};
}

}  // namespace velmora
