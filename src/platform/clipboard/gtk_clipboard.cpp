#include "platform/clipboard/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace quillor::platform {

namespace {

// How long a caller waits for the main loop to run its request, and for a clipboard owner to
// answer a read.
constexpr std::chrono::milliseconds kMainLoopLimit{3000};
constexpr std::chrono::milliseconds kReadLimit{2000};

struct Shared {
  std::thread::id gtk_thread;
  GtkClipboard* clipboard = nullptr;  // owned by GTK; touched on the GTK thread only
  std::mutex mutex;
  std::condition_variable fetched;
  std::uint64_t fetches = 0;
  // GTK thread only: the last offer placed, and the one the clipboard still holds (0: none).
  OfferId offers = 0;
  OfferId held = 0;
};

bool on_gtk_thread(const Shared& shared) {
  return std::this_thread::get_id() == shared.gtk_thread;
}

struct Posted {
  std::function<void()> work;
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->work();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

// Posts `work` to the GTK main loop. An idle source rather than g_main_context_invoke: from a
// thread with no main context of its own, invoke may run the work right there when the loop is
// not running, which would be GTK off its thread.
void post_to_gtk(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(work)}, free_posted);
}

// A request posted to the GTK thread. A caller that stops waiting abandons it, and work that
// has not started by then never runs: a late set must not land after the paste's restore.
class PostedRequest {
 public:
  // On the GTK thread, before the work: false when the caller has given up.
  bool begin() { return move_from_pending(kRunning); }
  // By the caller when its wait ran out: false when the work has started already.
  bool abandon() { return move_from_pending(kAbandoned); }

 private:
  enum State { kPending, kRunning, kAbandoned };
  bool move_from_pending(State next) {
    int expected = kPending;
    return state_.compare_exchange_strong(expected, next);
  }
  std::atomic<int> state_{kPending};
};

// Runs `work` on the GTK thread and waits for its answer.
template <class T>
Result<T> call_on_gtk(Shared& shared, std::function<T()> work) {
  if (on_gtk_thread(shared)) return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto request = std::make_shared<PostedRequest>();
  post_to_gtk([promise, request, work = std::move(work)] {
    if (request->begin()) promise->set_value(work());
  });
  if (future.wait_for(kMainLoopLimit) != std::future_status::ready) {
    if (request->abandon()) return Err("the GTK main loop did not run the clipboard request");
    future.wait();  // it started just as the wait ran out; its answer is near
  }
  return future.get();
}

// One text we offered; GTK frees it through clear_offer when the content is replaced or lost.
struct Offer {
  std::shared_ptr<Shared> shared;
  std::string text;
  OfferId id = 0;
};

void get_offer(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  auto* offer = static_cast<Offer*>(data);
  gtk_selection_data_set_text(selection, offer->text.c_str(),
                              static_cast<gint>(offer->text.size()));
  {
    std::lock_guard lock(offer->shared->mutex);
    ++offer->shared->fetches;
  }
  offer->shared->fetched.notify_all();
}

// GTK calls this when the offer is replaced, by this program or by a copy elsewhere.
void clear_offer(GtkClipboard*, gpointer data) {
  auto* offer = static_cast<Offer*>(data);
  if (offer->shared->held == offer->id) offer->shared->held = 0;
  delete offer;
}

// The new offer's id, or 0 when GTK refused the content.
OfferId set_on_gtk(const std::shared_ptr<Shared>& shared, std::string text) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* offer = new Offer{shared, std::move(text), ++shared->offers};
  const gboolean ok = gtk_clipboard_set_with_data(
      shared->clipboard, targets, static_cast<guint>(count), get_offer, clear_offer, offer);
  gtk_target_table_free(targets, count);
  if (!ok) {
    delete offer;
    return 0;
  }
  shared->held = offer->id;  // after the set: it cleared the offer it replaced
  // Lets a clipboard manager keep the text when this process exits.
  gtk_clipboard_set_can_store(shared->clipboard, nullptr, 0);
  return offer->id;
}

// Whether the clipboard still holds `offer`. A copy made in another application clears it only
// once this loop has seen the server's notice, so the server is asked as well.
bool holds_on_gtk(const Shared& shared, OfferId offer) {
  if (offer == 0 || shared.held != offer) return false;
  GdkDisplay* display = gtk_clipboard_get_display(shared.clipboard);
  return gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) != nullptr;
}

class GtkGeneralClipboard final : public Clipboard {
 public:
  explicit GtkGeneralClipboard(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Result<std::optional<std::string>> read_text() override {
    using Text = std::optional<std::string>;
    if (on_gtk_thread(*shared_)) {
      gchar* text = gtk_clipboard_wait_for_text(shared_->clipboard);
      Text out;
      if (text != nullptr) out = std::string(text);
      g_free(text);
      return out;
    }
    auto promise = std::make_shared<std::promise<Text>>();
    auto future = promise->get_future();
    auto shared = shared_;
    auto request = std::make_shared<PostedRequest>();
    post_to_gtk([shared, promise, request] {
      if (!request->begin()) return;
      auto* holder = new std::shared_ptr<std::promise<Text>>(promise);
      gtk_clipboard_request_text(
          shared->clipboard,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* p = static_cast<std::shared_ptr<std::promise<Text>>*>(data);
            (*p)->set_value(text != nullptr ? Text(std::string(text)) : Text());
            delete p;
          },
          holder);
    });
    if (future.wait_for(kMainLoopLimit + kReadLimit) != std::future_status::ready) {
      if (request->abandon()) return Err("the GTK main loop did not run the clipboard request");
      // A late answer only fills a promise nobody waits for.
      return Err("the clipboard owner did not answer");
    }
    return future.get();
  }

  Result<OfferId> offer_text(std::string_view text) override {
    auto shared = shared_;
    auto done = call_on_gtk<OfferId>(*shared_, [shared, t = std::string(text)]() mutable {
      return set_on_gtk(shared, std::move(t));
    });
    if (!done) return Err(std::move(done).error());
    if (*done == 0) return Err("GTK refused the clipboard content");
    return *done;
  }

  Result<bool> restore_if_held(OfferId offer, const std::optional<std::string>& previous) override {
    auto shared = shared_;
    // The check and the write run in one turn of the GTK thread, so no writer of this program
    // comes between them.
    auto done = call_on_gtk<int>(*shared_, [shared, offer, previous]() -> int {
      if (!holds_on_gtk(*shared, offer)) return 0;
      if (!previous) {
        gtk_clipboard_clear(shared->clipboard);
        return 1;
      }
      return set_on_gtk(shared, *previous) != 0 ? 1 : -1;
    });
    if (!done) return Err(std::move(done).error());
    if (*done < 0) return Err("GTK refused the clipboard content");
    return *done == 1;
  }

  Result<void> clear() override {
    auto shared = shared_;
    auto done = call_on_gtk<bool>(*shared_, [shared] {
      gtk_clipboard_clear(shared->clipboard);
      return true;
    });
    if (!done) return Err(std::move(done).error());
    return Ok();
  }

  std::uint64_t fetch_count() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->fetches;
  }

  bool wait_for_fetch_after(std::uint64_t mark, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(shared_->mutex);
    if (on_gtk_thread(*shared_)) return shared_->fetches > mark;
    return shared_->fetched.wait_for(lock, timeout, [&] { return shared_->fetches > mark; });
  }

  void store() override {
    auto shared = shared_;
    auto work = [shared] { gtk_clipboard_store(shared->clipboard); };
    if (on_gtk_thread(*shared_)) {
      work();
    } else {
      post_to_gtk(work);
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

GtkClipboardService::GtkClipboardService(std::shared_ptr<Clipboard> clipboard,
                                         std::string unavailable_reason)
    : clipboard_(std::move(clipboard)), unavailable_reason_(std::move(unavailable_reason)) {}

std::shared_ptr<GtkClipboardService> GtkClipboardService::create() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return std::make_shared<GtkClipboardService>(
        nullptr, "the clipboard is not supported: GTK has no display");
  }
  auto shared = std::make_shared<Shared>();
  shared->gtk_thread = std::this_thread::get_id();
  shared->clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (shared->clipboard == nullptr) {
    return std::make_shared<GtkClipboardService>(
        nullptr, "the clipboard is not supported: no CLIPBOARD selection");
  }
  return std::make_shared<GtkClipboardService>(
      std::make_shared<GtkGeneralClipboard>(std::move(shared)), "");
}

Result<std::shared_ptr<Clipboard>> GtkClipboardService::open() {
  if (!clipboard_) return Err(unavailable_reason_);
  return clipboard_;
}

}  // namespace quillor::platform
