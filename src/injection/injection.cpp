#include "injection/injection.hpp"

#include <fmt/format.h>

#include "injection/app_category.hpp"
#include "injection/input_suppression.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode.hpp"

namespace quillor::injection {

namespace {

constexpr std::string_view kLogTarget = "quillor_dictate_desktop::injection";
constexpr const char* kLiveTextUnknown =
    "the live text on screen is unknown after a failed step; nothing is typed over it";

// Leading scalar values two texts have in common, compared code point by code point.
std::size_t common_prefix_scalars(const std::u32string& a, const std::u32string& b) {
  // Counting whole code points rather than bytes keeps an edit from starting in the middle of a
  // UTF-8 sequence.
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

Injection::Injection(InjectionProfiles profiles, std::vector<std::unique_ptr<Injector>> injectors,
                     std::shared_ptr<platform::ClipboardService> clipboard)
    : injectors_(std::move(injectors)),
      profiles_(std::move(profiles)),
      clipboard_(std::move(clipboard)) {}

std::shared_ptr<Injection> new_injection(InjectionProfiles profiles, InjectionServices services) {
  std::vector<std::unique_ptr<Injector>> injectors;
  injectors.push_back(std::make_unique<KeystrokeInjector>(services.keyboard));
  injectors.push_back(std::make_unique<ClipboardInjector>(services.clipboard, services.keyboard,
                                                          std::move(services.sleep)));
  injectors.push_back(std::make_unique<AxInjector>());
  return std::make_shared<Injection>(std::move(profiles), std::move(injectors),
                                     std::move(services.clipboard));
}

std::vector<Injector*> Injection::injectors_for_app(std::string_view app) const {
  const std::string key = normalize_app_name(app);
  const std::vector<std::string>* names = nullptr;
  // An exact key wins over a partial one, so a specific profile is not shadowed by a shorter key
  // that also occurs in the name.
  if (auto exact = profiles_.apps.find(key); exact != profiles_.apps.end()) {
    names = &exact->second;
  } else {
    // The first key contained in the name wins, in the container's own iteration order.
    for (const auto& [app_key, methods] : profiles_.apps) {
      if (key.find(app_key) != std::string::npos) {
        names = &methods;
        break;
      }
    }
  }
  if (names == nullptr) names = &profiles_.default_methods;

  std::vector<Injector*> result;
  // The profile's order is kept, and names without a registered injector are skipped.
  for (const auto& name : *names) {
    for (const auto& injector : injectors_) {
      if (injector->name() == name) {
        result.push_back(injector.get());
        break;
      }
    }
  }
  // Without this fallback, a profile listing only unknown names could write nothing. The result is
  // empty only when no injector is registered at all.
  if (result.empty()) {
    for (const auto& injector : injectors_) result.push_back(injector.get());
  }
  return result;
}

// The application matters only when no keystroke injector is registered. The returned pointer is
// owned by this object and must not outlive it.
Result<Injector*> Injection::pick_live_injector(std::string_view app) const {
  for (const auto& injector : injectors_) {
    if (injector->name() == "keystroke") return injector.get();
  }
  auto listed = injectors_for_app(app);
  if (!listed.empty()) return listed.front();
  return Err("no injector available");
}

Result<FinalOutcome> Injection::apply_final_text(std::string_view app, std::string_view text,
                                                 FinalAction action) {
  if (action == FinalAction::DeleteLast) return delete_last_segment(app);

  InjectionGuard guard;
  if (auto erased = erase_live_text(app); !erased) {
    leave_on_clipboard(text);
    return Err(std::move(erased).error());
  }

  std::string failures;
  for (Injector* injector : injectors_for_app(app)) {
    auto injected = injector->inject(text);
    if (injected) {
      {
        std::lock_guard lock(segment_mutex_);
        last_segment_ =
            LastSegment{std::string(text), std::string(injector->name()), normalize_app_name(app)};
      }
      log::debug(kLogTarget, "injected final segment method={} chars={}", injector->name(),
                 scalar_count(text));
      return FinalOutcome::written(std::string(injector->name()));
    }
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", injector->name(), injected.error().message());
  }
  return Err(fmt::format("all injection methods failed: {}", failures));
}

Result<FinalOutcome> Injection::delete_last_segment(std::string_view app) {
  InjectionGuard guard;
  std::optional<LastSegment> segment;
  {
    std::lock_guard lock(segment_mutex_);
    // Taking the segment out under the lock means two concurrent deletes cannot both remove it. It
    // is used up whatever happens next, even if nothing is deleted.
    segment.swap(last_segment_);
  }
  if (!segment) return FinalOutcome::nothing_written();
  // The focus may have moved to another application since the segment was written: deleting
  // there would remove the user's own text.
  if (segment->app != normalize_app_name(app)) {
    log::debug(kLogTarget, "last segment belongs to another application; nothing deleted");
    return FinalOutcome::nothing_written();
  }
  Injector* injector = nullptr;
  // Looks for the method that wrote the text, not the one the profile would choose now.
  for (const auto& candidate : injectors_) {
    if (candidate->name() == segment->method) {
      injector = candidate.get();
      break;
    }
  }
  if (injector == nullptr) return Err(fmt::format("unknown injector: {}", segment->method));
  // Deletion counts scalar values, not bytes: "på" is three bytes in precomposed form but takes
  // two deletions.
  if (auto deleted = injector->delete_chars(scalar_count(segment->text)); !deleted) {
    return Err(std::move(deleted).error());
  }
  log::debug(kLogTarget, "deleted last segment method={}", injector->name());
  return FinalOutcome::nothing_written();
}

Result<void> Injection::erase_live_text(std::string_view app) {
  InjectionGuard guard;
  std::lock_guard lock(live_mutex_);
  if (!live_known_) return Err(kLiveTextUnknown);
  const std::size_t n = scalar_count(live_text_);
  if (n == 0) return Ok();
  auto injector = pick_live_injector(app);
  if (!injector) return Err(std::move(injector).error());
  if (auto deleted = (*injector)->delete_chars(n); !deleted) {
    if (deleted.keys_sent() != KeysSent::none) live_known_ = false;
    return Err(std::move(deleted).error());
  }
  live_text_.clear();
  return Ok();
}

Result<void> Injection::type_live_partial(std::string_view app, std::string_view text) {
  InjectionGuard guard;
  std::lock_guard lock(live_mutex_);
  if (!live_known_) return Err(kLiveTextUnknown);

  const std::u32string live = to_scalars(live_text_);
  const std::u32string next = to_scalars(text);
  const std::size_t p = common_prefix_scalars(live, next);
  const std::size_t t = live.size();

  auto injector = pick_live_injector(app);
  if (!injector) return Err(std::move(injector).error());
  // From the first key sent on, a failure leaves an unknown text on screen; a failure before
  // any key (the keyboard did not open) leaves the live text exactly as it was.
  bool keys_sent = false;
  if (t != p) {
    if (auto deleted = (*injector)->delete_chars(t - p); !deleted) {
      if (deleted.keys_sent() != KeysSent::none) live_known_ = false;
      return Err(std::move(deleted).error());
    }
    keys_sent = true;
  }
  if (p < next.size()) {
    const std::string_view suffix = text.substr(take_scalars(text, p).size());
    if (auto typed = (*injector)->inject(suffix); !typed) {
      if (keys_sent || typed.keys_sent() != KeysSent::none) live_known_ = false;
      return Err(std::move(typed).error());
    }
  }
  live_text_ = std::string(text);
  return Ok();
}

void Injection::leave_on_clipboard(std::string_view text) {
  if (!clipboard_) return;
  auto opened = clipboard_->open();
  if (!opened || !(*opened)->keep_text(text)) return;
  log::debug(kLogTarget, "final text left on the clipboard chars={}", scalar_count(text));
}

// Text and flag change under one lock, so typing never sees one without the other. The last
// segment is kept, so a delete-last still works after a reset.
void Injection::reset_live_text() {
  std::lock_guard lock(live_mutex_);
  live_text_.clear();
  live_known_ = true;
}

// Returns a copy, as the text may change once the lock is released. The call can wait for live
// typing in progress.
std::string Injection::live_text() const {
  std::lock_guard lock(live_mutex_);
  return live_text_;
}

bool Injection::live_text_known() const {
  std::lock_guard lock(live_mutex_);
  return live_known_;
}

std::optional<LastSegment> Injection::last_segment() const {
  std::lock_guard lock(segment_mutex_);
  return last_segment_;
}

}  // namespace quillor::injection
