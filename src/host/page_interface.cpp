#include "host/page_interface.hpp"

#include <nlohmann/json.hpp>

namespace quillor::host {
namespace {

constexpr const char* kPrelude = R"JS((() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__QUILLOR_HOST__")) return;
  const label = __LABEL__;
  // The engine's own fetch and JSON functions, kept before any page script can wrap them: a later
  // wrapper of these never sees a command's request. The answer still passes through the page's
  // Promise and Response objects.
  const engineFetch = window.fetch.bind(window);
  const stringify = JSON.stringify.bind(JSON);
  const parse = JSON.parse.bind(JSON);
  const callbacks = new Map();
  const callbackOfListener = new Map();
  let nextCallback = 1;
  const invoke = (command, args) =>
    engineFetch("quillor-ipc://localhost/" + encodeURIComponent(String(command)), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: stringify(args === undefined || args === null ? {} : args),
    }).then(
      async (response) => {
        const text = await response.text();
        let value = null;
        if (text !== "") {
          try { value = parse(text); } catch (_) { value = text; }
        }
        if (response.ok) return value;
        throw typeof value === "string" ? value : stringify(value);
      },
      (error) => { throw String((error && error.message) || error); });
  const listen = (event, handler) => {
    const callback = nextCallback++;
    callbacks.set(callback, { event: String(event), handler });
    return invoke("plugin:event|listen", { event: String(event), target: { kind: "Any" }, handler: callback })
      .then((id) => { callbackOfListener.set(id, callback); return id; },
            (error) => { callbacks.delete(callback); throw error; });
  };
  const unlisten = (event, id) => {
    const callback = callbackOfListener.get(id);
    callbackOfListener.delete(id);
    if (callback !== undefined) callbacks.delete(callback);
    return invoke("plugin:event|unlisten", { event: String(event), eventId: id }).then(() => undefined);
  };
  // A callback serves only the event it was registered for.
  const deliver = (callback, message) => {
    const entry = callbacks.get(callback);
    if (!entry || typeof entry.handler !== "function") return;
    const event = parse(message);
    if (event && event.event === entry.event) entry.handler(event);
  };
  Object.defineProperty(window, "__QUILLOR_IPC_EVENT__",
    { value: deliver, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__QUILLOR_HOST__",
    { value: Object.freeze({ label, invoke, listen, unlisten }), writable: false, configurable: false, enumerable: false });
})();
)JS";

}  // namespace

std::string local_page_prelude(const std::string& label) {
  std::string script = kPrelude;
  const std::string placeholder = "__LABEL__";
  // The JSON dump adds quotes and escapes, so the label main becomes "main", a valid script
  // literal. Only the first placeholder is replaced, so the script must contain exactly one.
  script.replace(script.find(placeholder), placeholder.size(), nlohmann::json(label).dump());
  return script;
}

}  // namespace quillor::host
