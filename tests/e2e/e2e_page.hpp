#pragma once
// The page of the local web app that the program hosts in its main window during end-to-end
// runs. Through the bridge it listens to "dictation://state" and reports every state back to its
// own server as GET /report/state?<n>:<JSON>, numbered in the order received (requests may reach
// the server out of order). GET /report/ready?<n>:1 says that it listens; /report/bridge?0:missing
// that the page found no bridge; /report/auth?<n>:<JSON> reports each "auth://status", which the
// page also shows with the desktop's sign-in at load. Served at
// /follow, the page also moves in its history every 2 s, so that the bridge reports the web app's
// session again (at most every 10 s) while a test signs the app's user in and out.

namespace quillor::e2e {

// The start of a test page's script: `report(kind, value)` sends GET /report/<kind>?<n>:<value>,
// numbered in the order sent, and sends it again when it fails; a page without the bridge
// reports /report/bridge?0:missing and stops.
inline constexpr const char* kPageReports = R"js(
  // A report that fails is sent again, so none is lost.
  function send(url, tries) {
    fetch(url, { cache: "no-store" }).then(
      function (r) { if (!r.ok && tries > 0) setTimeout(function () { send(url, tries - 1); }, 50); },
      function () { if (tries > 0) setTimeout(function () { send(url, tries - 1); }, 50); });
  }
  var seq = 0;
  function report(kind, value) { send("/report/" + kind + "?" + seq++ + ":" + encodeURIComponent(value), 20); }
  if (!window.quillorDesktop) { report("bridge", "missing"); return; }
)js";

inline constexpr const char* kWebAppPage = R"html(<!doctype html>
<html lang="sv">
<head>
<meta charset="utf-8">
<title>Quillor – lokal testmiljö</title>
<style>
  body { font-family: sans-serif; background: #eef3ec; color: #1d2b1f; margin: 48px; }
  .note { background: #fff6d6; border: 1px solid #e5d48a; padding: 12px 16px; border-radius: 6px; max-width: 720px; }
  .state { font-size: 28px; font-weight: bold; }
  #log { color: #52615a; }
</style>
</head>
<body>
<h1>Quillor Dictate – local test stack</h1>
<p class="note">This is the local test web app. The local gateway answers every dictation with
fixed test text; it does not recognise speech.</p>
<p>Focus another window, hold the right Control key, speak and release: the test text is written
there.</p>
<p>Desktop: <span class="state" id="account">–</span></p>
<p>Dictation state: <span class="state" id="state">–</span></p>
<ol id="log"></ol>
<script>
(function () {
  var seq = 0;
  // A report that fails (a busy or closed connection) is sent again, so none is lost.
  function send(url, tries) {
    fetch(url, { cache: "no-store" }).then(
      function (response) { if (!response.ok && tries > 0) setTimeout(function () { send(url, tries - 1); }, 50); },
      function () { if (tries > 0) setTimeout(function () { send(url, tries - 1); }, 50); });
  }
  function report(kind, value) {
    send("/report/" + kind + "?" + seq++ + ":" + encodeURIComponent(value), 20);
  }
  if (!window.quillorDesktop) { report("bridge", "missing"); return; }
  var shown = document.getElementById("state");
  var log = document.getElementById("log");
  window.quillorDesktop.listen("dictation://state", function (payload) {
    report("state", JSON.stringify(payload));
    if (!payload || typeof payload.state !== "string") return;
    if (shown.textContent === payload.state) return;
    shown.textContent = payload.state;
    var item = document.createElement("li");
    item.textContent = payload.state + (payload.message ? " (" + payload.message + ")" : "");
    log.insertBefore(item, log.firstChild);
    while (log.childNodes.length > 12) log.removeChild(log.lastChild);
  });
  var account = document.getElementById("account");
  var accountEvents = 0;
  function showAccount(status) {
    if (!status || typeof status.loggedIn !== "boolean") return;
    // The email comes from the desktop's profile copy, which a token alone does not bring.
    account.textContent = !status.loggedIn ? "signed out"
        : status.email ? "signed in as " + status.email : "signed in";
  }
  window.quillorDesktop.listen("auth://status", function (payload) {
    accountEvents++;
    report("auth", JSON.stringify(payload));
    showAccount(payload);
  });
  // An answer that arrives after a status event is older than it.
  window.quillorDesktop.invoke("get_auth_status").then(
    function (status) { if (accountEvents === 0) showAccount(status); }, function () {});
  if (location.pathname === "/follow") {
    setInterval(function () { history.pushState(null, "", "/follow?" + Date.now()); }, 2000);
  }
  window.quillorDesktop.invoke("app_info").then(
    function () { report("ready", "1"); },
    function (e) { report("ready", "error " + e); });
})();
</script>
</body>
</html>
)html";

}  // namespace quillor::e2e
