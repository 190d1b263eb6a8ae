// Bridge between the hosted web application and the desktop. Injected into the top frame of the
// web-app view at document start; acts only on the web application's own origin.
(function () {
  "use strict";
  var APP_ORIGIN = __QUILLOR_ORIGIN__;
  var OUR_SOURCE = "quillor-extension";
  var WEB_SOURCE = "quillor-web";
  var PROTOCOL_VERSION = 1;
  var BRIDGE_NAME = "quillor-dictate";
  var OBJECT_VERSION = 2;
  var SESSION_REPORT_INTERVAL_MS = 10000;
  var NO_DESKTOP = "Quillor Dictate svarar inte.";

  if (window.__quillorDictateBridge) return;
  window.__quillorDictateBridge = true;

  // The desktop's page-side functions: commands as POSTs to the command scheme, events through
  // one entry point that the desktop calls with the callback number and the event as JSON text.
  // The entry point is fixed before the origin check: on any other origin it stays a no-op that
  // the page cannot replace, so no event delivered late reaches that page.
  // The engine's own fetch and JSON functions, kept before any script of the page can wrap them,
  // so a later wrapper of these never sees a command's request or its arguments. The answer
  // still passes through the page's Promise and Response objects.
  var engineFetch = typeof window.fetch === "function" ? window.fetch.bind(window) : null;
  var stringify = JSON.stringify.bind(JSON);
  var parse = JSON.parse.bind(JSON);
  var callbacks = new Map();
  var onAppOrigin = window.location.origin === APP_ORIGIN;
  Object.defineProperty(window, "__QUILLOR_IPC_EVENT__", {
    value: onAppOrigin
      ? function (callback, message) {
          // A callback serves only the event it was registered for.
          var entry = callbacks.get(callback);
          if (!entry || typeof entry.fn !== "function") return;
          var event = parse(message);
          if (event && event.event === entry.event) entry.fn(event);
        }
      : function () {},
    writable: false,
    configurable: false,
    enumerable: false,
  });
  if (!onAppOrigin) return;

  var nextCallback = 1;
  var hostAvailable = engineFetch !== null;

  function callDesktop(command, args) {
    if (!hostAvailable) return Promise.reject(new Error(NO_DESKTOP));
    return engineFetch("quillor-ipc://localhost/" + encodeURIComponent(String(command)), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: stringify(args === undefined || args === null ? {} : args),
    })
      .then(
        function (response) {
          return response.text().then(function (text) {
            var value = null;
            if (text !== "") {
              try {
                value = parse(text);
              } catch (_) {
                value = text;
              }
            }
            if (response.ok) return value;
            throw typeof value === "string" ? value : stringify(value);
          });
        },
        function () {
          throw new Error(NO_DESKTOP);
        }
      );
  }

  function registerCallback(eventName, fn) {
    var id = nextCallback++;
    callbacks.set(id, { event: eventName, fn: fn });
    return id;
  }

  function errorText(error) {
    if (error === undefined || error === null) return "Okänt fel";
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function post(message) {
    message.source = OUR_SOURCE;
    message.version = PROTOCOL_VERSION;
    message.bridge = BRIDGE_NAME;
    window.postMessage(message, APP_ORIGIN);
  }

  window.addEventListener("message", function (event) {
    if (event.source !== window) return;
    var data = event.data;
    if (!data || typeof data !== "object") return;
    if (data.source !== WEB_SOURCE || typeof data.requestId !== "string") return;
    var requestId = data.requestId;
    if (data.type === "GET_ACTIVE_EHR") {
      var preferredEhr = typeof data.preferredEhr === "string" ? data.preferredEhr : null;
      callDesktop("ehr_get_active", { preferredEhr: preferredEhr })
        .then(
          function (answer) {
            return answer;
          },
          function () {
            return null;
          }
        )
        .then(function (answer) {
          post({
            requestId: requestId,
            type: "GET_ACTIVE_EHR_RESPONSE",
            ehr: answer ? answer.ehr : null,
            displayName: answer ? answer.displayName : null,
            tabId: null,
            url: null,
            title: null,
          });
        });
    } else if (data.type === "TRANSFER_NOTE") {
      var targetEhr = data.targetEhr === undefined || data.targetEhr === null ? "" : String(data.targetEhr);
      var payload = data.payload === undefined ? {} : data.payload;
      callDesktop("ehr_transfer", { targetEhr: targetEhr, payload: payload }).then(
        function (answer) {
          post({
            requestId: requestId,
            type: "TRANSFER_NOTE_RESPONSE",
            success: answer ? Boolean(answer.success) : false,
            error: answer ? answer.error : undefined,
            details: answer ? answer.details : undefined,
          });
        },
        function (error) {
          post({ requestId: requestId, type: "TRANSFER_NOTE_RESPONSE", success: false, error: errorText(error) });
        }
      );
    }
  });

  function listen(eventName, callback) {
    var handler = registerCallback(String(eventName), function (event) {
      callback(event ? event.payload : undefined);
    });
    var listenerId = callDesktop("plugin:event|listen", {
      event: String(eventName),
      target: { kind: "Any" },
      handler: handler,
    });
    return function unlisten() {
      listenerId
        .then(function (id) {
          callbacks.delete(handler);
          return callDesktop("plugin:event|unlisten", { event: String(eventName), eventId: id });
        })
        .catch(function () {});
    };
  }

  function activate(code) {
    if (typeof code !== "string" || !/^[A-Z0-9-]{4,20}$/.test(code)) return;
    if (!hostAvailable) return;
    engineFetch("/api/dictate/activate", {
      method: "POST",
      credentials: "same-origin",
      headers: { "content-type": "application/json" },
      body: stringify({ code: code }),
    }).catch(function () {});
  }

  Object.defineProperty(window, "quillorDesktop", {
    value: Object.freeze({
      version: OBJECT_VERSION,
      invoke: function (command, args) {
        return callDesktop(String(command), args === undefined ? {} : args);
      },
      listen: listen,
      __activate: activate,
    }),
    writable: false,
    configurable: false,
  });

  var reportRunning = false;
  var lastReportStart = null;
  function checkSession() {
    var now = Date.now();
    if (reportRunning || (lastReportStart !== null && now - lastReportStart < SESSION_REPORT_INTERVAL_MS)) return;
    // Without fetch the running mark would never clear again.
    if (!hostAvailable) return;
    reportRunning = true;
    lastReportStart = now;
    engineFetch("/api/dictate/activate?brief=1", { credentials: "same-origin", cache: "no-store" })
      .then(function (response) {
        if (!response.ok) return null;
        return response.json().catch(function () {
          return null;
        });
      })
      .then(function (body) {
        if (body && typeof body === "object" && typeof body.loggedIn === "boolean") {
          return callDesktop("auth_web_session", {
            loggedIn: body.loggedIn,
            email: typeof body.email === "string" ? body.email : null,
          }).catch(function () {});
        }
      })
      .catch(function () {})
      .then(function () {
        reportRunning = false;
      });
  }

  ["pushState", "replaceState"].forEach(function (name) {
    var original = window.history[name];
    if (typeof original !== "function") return;
    window.history[name] = function () {
      var result = original.apply(this, arguments);
      setTimeout(checkSession, 0);
      return result;
    };
  });
  window.addEventListener("popstate", checkSession);
  window.addEventListener("focus", checkSession);
  checkSession();

  function announce() {
    post({ type: "EXTENSION_READY" });
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", announce, { once: true });
  } else {
    announce();
  }
})();
