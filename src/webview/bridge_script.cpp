/*
 * Builds the JavaScript through which a page calls the shell and hears its events, by filling a
 * secret into a fixed template. Calls go out as JSON text and come back as JSON holding `ok` with
 * a value or an error; events arrive through a global function named after the same secret.
 */
#include "webview/bridge_script.hpp"

namespace velmora::desktop {

namespace {

// `deliver` loops over a copy of the handlers, so one may unsubscribe while an event is being
// delivered.
constexpr const char* kScript = R"JS((() => {
  const secret = "@SECRET@";
  const channel = window.webkit.messageHandlers.velmora;
  const call = async (cmd, args) => {
    const text = await channel.postMessage(JSON.stringify({ secret, cmd, args: args ?? {} }));
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  const listeners = new Map();
  let nextId = 1;
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try {
        handler({ event, payload });
      } catch (err) {
        console.error(err);
      }
    }
  };
  const api = Object.freeze({
    invoke: (command, args) => call(command, args),
    async listen(event, handler) {
      await call("shell:listen", { event });
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => {
        const handlers = listeners.get(event);
        if (!handlers || !handlers.delete(id)) return;
        call("shell:unlisten", { event }).catch(() => {});
      };
    },
    async emit(event, payload) {
      await call("shell:emit", { event, payload: payload === undefined ? null : payload });
    },
  });
  Object.defineProperty(window, "__VELMORA__", { value: api });
  Object.defineProperty(window, "@DELIVER@", { value: deliver });
})();
)JS";

// Continues after the inserted text, so a `to` that contains `from` is not replaced again. `from`
// must not be empty.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

std::string deliverFunctionName(const std::string& secret) { return "__velmoraDeliver_" + secret; }

std::string bridgeScript(const std::string& secret) {
  std::string s = kScript;
  // Inserted without escaping, so the secret must not hold quotes, backslashes or line breaks.
  replaceAll(s, "@SECRET@", secret);
  replaceAll(s, "@DELIVER@", deliverFunctionName(secret));
  return s;
}

}  // namespace velmora::desktop
