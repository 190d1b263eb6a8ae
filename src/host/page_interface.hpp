#pragma once
// The page interface between the shell and the pages it hosts.
//
// Local views (label "main" in the main window, "overlay"): the shell injects, top frame only, at
// document start, before any page script, one frozen, non-writable object
//
//   window.__QUILLOR_HOST__ = { label, invoke(command, args), listen(event, handler),
//                               unlisten(event, id) }
//
//   label      the view's label ("main" or "overlay"), set by native.
//   invoke     fetch POST to "quillor-ipc://localhost/" + encodeURIComponent(command), body
//              JSON.stringify(args ?? {}), header Content-Type: application/json. Native answers
//              200 with the JSON value, or a non-2xx status whose body is a JSON string holding
//              the error text; the promise resolves with the value or rejects with that text.
//   listen     Promise<number>: the listener id. The handler receives { event, id, payload } for
//              every event of that name, and nothing else under its callback number. Built on the
//              shell command "plugin:event|listen" with { event, target, handler } where handler
//              is a page-side callback number. A listener belongs to the document that sent the
//              listen: a listen that arrives from a document since replaced is refused.
//   unlisten   Promise<void>, through "plugin:event|unlisten" with { event, eventId }.
//
// Native delivers an event by calling window.__QUILLOR_IPC_EVENT__(callback, message) through
// webkit_web_view_call_async_javascript_function, with the message { event, id, payload } passed
// as a JSON text argument; nothing is concatenated into script text.
//
// The web-app view ("quillor") gets no __QUILLOR_HOST__: its bridge script speaks the same
// command scheme and defines the same event entry point for itself.
//
// The engine's own fetch and JSON functions are kept when the script is injected, so a wrapper of
// them that a page script installs later never sees a command's request; the answer still passes
// through the page's Promise and Response objects.
//
// Every call is decided by native from the request's web view (its label), the request's Origin
// header (set by WebKit; a call without one is refused) and the view's committed URL; never from
// the message. A call that no grant covers is rejected with "Command {} not allowed by ACL".
// Local pages are served from quillor-local://localhost/ (the entry page "index.html"); local
// views navigate only within it and remote views never into it.

#include <string>

namespace quillor::host {

// The script injected into local views, with the view's label filled in as a JSON string.
std::string local_page_prelude(const std::string& label);

// The native entry point for events in every page (local prelude and bridge script alike).
inline constexpr const char* kPageEventFunction = "__QUILLOR_IPC_EVENT__";

}  // namespace quillor::host
