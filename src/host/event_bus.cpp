// The event bus: native listeners, page listeners by view, and the shell's event commands.

#include <fmt/format.h>
#include "host/app_impl.hpp"
#include "host/gobject_ptr.hpp"
#include "host/main_thread.hpp"
#include "host/page_interface.hpp"

namespace quillor::host {

bool AppImpl::handle_event_command(CommandCall& call, std::string_view name) {
  const auto& args = call.args;
  auto event_name = [&]() -> std::optional<std::string> {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (name == "listen") {
    auto event = event_name();
    auto it = args.find("handler");
    auto callback = it == args.end() ? std::nullopt : json_integer<std::int64_t>(*it);
    if (!event || !callback) {
      call.reply.reject("invalid args for command plugin:event|listen");
      return true;
    }
    auto* view = find_view(call.webview.label());
    if (!view || view->committed_url.empty()) {
      call.reply.reject("the calling webview has no page");
      return true;
    }
    // Sent by a document that has gone since (a reload committed while the call waited): its
    // callback numbers mean nothing to the document there now.
    if (view->document != call.document) {
      call.reply.reject("the calling document is gone");
      return true;
    }
    PageListener listener;
    listener.webview_label = call.webview.label();
    listener.document = view->document;
    listener.event = *event;
    listener.callback = *callback;
    listener.id = next_id++;
    {
      std::lock_guard lock(mutex);
      page_listeners.push_back(listener);
    }
    call.reply.resolve(OrderedJson(listener.id));
    return true;
  }
  if (name == "unlisten") {
    auto it = args.find("eventId");
    auto id = it == args.end() ? std::nullopt : json_integer<std::uint64_t>(*it);
    if (!id) {
      call.reply.reject("invalid args for command plugin:event|unlisten");
      return true;
    }
    {
      std::lock_guard lock(mutex);
      std::erase_if(page_listeners, [&](const PageListener& l) {
        return l.id == *id && l.webview_label == call.webview.label();
      });
    }
    call.reply.resolve(OrderedJson());
    return true;
  }
  if (name == "emit" || name == "emit_to") {
    auto event = event_name();
    if (!event) {
      call.reply.reject(fmt::format("invalid args for command plugin:event|{}", name));
      return true;
    }
    auto payload_it = args.find("payload");
    const std::string payload = payload_it == args.end() ? "null" : dump_json(*payload_it);
    std::optional<std::string> only;
    if (name == "emit_to") {
      auto target = args.find("target");
      if (target != args.end() && target->is_string())
        only = target->get<std::string>();
      else if (target != args.end() && target->is_object() && target->contains("label") &&
               (*target)["label"].is_string())
        only = (*target)["label"].get<std::string>();
    }
    emit_impl(only, *event, payload);
    call.reply.resolve(OrderedJson());
    return true;
  }
  return false;
}

void AppImpl::drop_page_listeners(const std::string& webview_label) {
  std::lock_guard lock(mutex);
  std::erase_if(page_listeners,
                [&](const PageListener& l) { return l.webview_label == webview_label; });
}

void AppImpl::end_document(ViewRecord& view) {
  ++view.document;
  drop_page_listeners(view.label);
  std::vector<std::function<void()>> ended;
  std::erase_if(document_watches, [&](DocumentWatch& watch) {
    if (watch.webview_label != view.label || watch.document >= view.document) return false;
    ended.push_back(std::move(watch.on_end));
    return true;
  });
  for (auto& on_end : ended) on_end();
}

void App::when_document_ends(const std::string& webview_label, std::uint64_t document,
                             std::function<void()> on_end) const {
  when_document_ends(webview_label, document, std::string(), std::move(on_end));
}

void App::when_document_ends(const std::string& webview_label, std::uint64_t document,
                             const std::string& key, std::function<void()> on_end) const {
  auto impl = impl_;
  if (!impl) return;
  post_to_main([impl, webview_label, document, key, on_end = std::move(on_end)]() mutable {
    auto* view = impl->find_view(webview_label);
    if (!view || view->document != document) {
      on_end();
      return;
    }
    auto& watches = impl->document_watches;
    if (!key.empty())
      std::erase_if(watches, [&](const AppImpl::DocumentWatch& watch) {
        return watch.key == key && watch.webview_label == webview_label;
      });
    watches.push_back({webview_label, document, key, std::move(on_end)});
  });
}

void AppImpl::deliver_page_event(const PageListener& listener, const std::string& event,
                                 const std::string& payload) {
  auto* view = find_view(listener.webview_label);
  if (!view) return;
  // Deliveries queued before a navigation must not reach the next document, whatever its origin.
  if (view->committed_url.empty() || view->document != listener.document) return;
  // The message is built as JSON and handed over as an argument, never as script text.
  std::string message = "{\"event\":" + dump_json(Json(event)) +
                        ",\"id\":" + std::to_string(listener.id) + ",\"payload\":" + payload + "}";
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "callback", "x", static_cast<gint64>(listener.callback));
  g_variant_dict_insert(&dict, "message", "s", message.c_str());
  // WebKit reads the arguments during the call and never takes the floating reference: left
  // floating, every delivery's arguments stayed in memory for good.
  const GVariantPtr args = sink(g_variant_dict_end(&dict));
  const std::string body = std::string("window.") + kPageEventFunction + "(callback, message);";
  webkit_web_view_call_async_javascript_function(view->view, body.c_str(),
                                                 static_cast<gssize>(body.size()), args.get(),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Copies the matching listeners under the lock and calls them after releasing it. Native handlers
// run at once on the emitting thread; page deliveries are queued for the main thread.
void AppImpl::emit_impl(const std::optional<std::string>& only_view, const std::string& event,
                        const std::string& payload_json) {
  std::vector<std::shared_ptr<EventHandler>> natives;
  std::vector<PageListener> pages;
  const std::uint64_t event_id = next_id++;
  {
    std::lock_guard lock(mutex);
    // An event meant for one view does not reach native listeners.
    if (!only_view) {
      for (auto& [id, l] : native_listeners) {
        if (l.event == event) natives.push_back(l.handler);
      }
    }
    for (auto& l : page_listeners) {
      if (l.event == event && (!only_view || *only_view == l.webview_label)) pages.push_back(l);
    }
  }
  Event ev{event, event_id, payload_json};
  // The mutex is not recursive, so calling a handler under it would deadlock as soon as the
  // handler listened, unlistened or emitted.
  for (auto& handler : natives) (*handler)(ev);
  if (pages.empty()) return;
  auto self = shared_from_this();
  post_to_main([self, pages = std::move(pages), event, payload_json] {
    for (const auto& l : pages) self->deliver_page_event(l, event, payload_json);
  });
}

std::uint64_t App::listen(std::string event, EventHandler handler) const {
  const std::uint64_t id = impl_->next_id++;
  std::lock_guard lock(impl_->mutex);
  // The shared pointer lets an emit under way keep the handler alive after unlisten erases the
  // entry.
  impl_->native_listeners[id] = {std::move(event),
                                 std::make_shared<EventHandler>(std::move(handler))};
  return id;
}

// An unknown id is ignored. An emit that has already copied its listeners may still call the
// handler after this returns.
void App::unlisten(std::uint64_t id) const {
  std::lock_guard lock(impl_->mutex);
  impl_->native_listeners.erase(id);
}

void App::emit(const std::string& event, const OrderedJson& payload) const {
  if (impl_) impl_->emit_impl(std::nullopt, event, dump_json(payload));
}

// Reaches only page listeners of the named view; a handle without a shell does nothing.
void App::emit_to(const std::string& webview_label, const std::string& event,
                  const OrderedJson& payload) const {
  if (impl_) impl_->emit_impl(webview_label, event, dump_json(payload));
}

}  // namespace quillor::host
