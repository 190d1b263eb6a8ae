/*
 * Makes the desktop's sign-in follow the web app's session. auth_web_session compares a page's
 * report with the local status on the calling thread and, when they differ, spawns one background
 * task. That task clears the local account where needed and then, unless it was a plain sign-out,
 * runs the device sign-in: start the device, have the page confirm its code, poll for the outcome.
 * The shared guards tie the calls together: a failed sign-in holds back later attempts, and the
 * busy flag taken before the spawn is given back by the task.
 */
#include "auth/web_session.hpp"

#include "auth/auth_status.hpp"
#include "auth/device_sign_in.hpp"
#include "auth/local_auth.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode.hpp"

namespace quillor::auth {
namespace {

constexpr const char* kTarget = "quillor_dictate_desktop::auth::websession";
constexpr const char* kNotAllowed = "not allowed from this window";

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void emit_status(const AccountContext& ctx) {
  ctx.shell->emit_auth_status(auth_status(*ctx.auth));
}

// Must use the clock that auth_web_session passes to sign_in_held_back, as time points of
// different clocks cannot be compared.
void note_failure(const AccountContext& ctx) {
  const auto now = ctx.clock->now();
  ctx.auth->web_session().note_sign_in_failure(now);
}

// Steps 3.2 to 3.4 of a sign-in: the web-app view on its own origin is asked to confirm.
Result<void> ask_page_to_confirm(const AccountContext& ctx, const std::string& user_code) {
  if (!ctx.shell->has_web_app_view()) return Err("the Quillor webview is missing");
  const auto origin = ctx.shell->web_app_committed_origin();
  // The script carries the user code, so a view that has moved to another origin, or has none
  // committed yet, must not get it.
  if (!origin || *origin != ctx.app_origin) return Err("the web app is not on its own origin");
  auto evaluated = ctx.shell->evaluate_in_web_app(activation_script(user_code, ctx.app_origin));
  if (!evaluated)
    return Err(std::string("asking the web app to activate: ") + evaluated.error().message());
  return Ok();
}

// Every way out except a confirmed device notes a failure, so that repeated page reports cannot
// start one device sign-in after another.
Task<void> sign_in(const AccountContext& ctx) {
  auto started = co_await start_device(*ctx.auth);
  if (!started) {
    log::warn(kTarget, "dictation sign-in: device start failed: {}", started.error().chain());
    note_failure(ctx);
    co_return;
  }
  if (auto asked = ask_page_to_confirm(ctx, started->user_code); !asked) {
    log::warn(kTarget, "dictation sign-in: {}", asked.error().chain());
    note_failure(ctx);
    co_return;
  }
  const auto wait_start = ctx.clock->now();
  for (;;) {
    const auto now = ctx.clock->now();
    const auto elapsed = now < wait_start ? Clock::duration::zero() : now - wait_start;
    // Checked before the sleep, so the last poll can still come about one interval after the
    // timeout.
    if (elapsed >= DEVICE_CONFIRM_TIMEOUT) break;
    co_await ctx.clock->sleep_for(DEVICE_POLL_INTERVAL);
    auto polled = co_await poll_device(*ctx.auth);
    if (!polled) {
      // One failed poll does not end the sign-in; the loop tries again after the next interval
      // until the timeout.
      log::warn(kTarget, "dictation sign-in: poll failed: {}", polled.error().chain());
      continue;
    }
    if (*polled == PollOutcome::Pending) continue;
    if (*polled == PollOutcome::Ok) {
      emit_status(ctx);
      log::info(kTarget, "dictation signed in through the web app");
      co_return;
    }
    // An outcome that is neither Pending nor Ok is final and shares the timeout's handling below.
    break;
  }
  log::warn(kTarget, "dictation sign-in: the web app did not confirm the device");
  note_failure(ctx);
}

}  // namespace

bool emails_match(std::string_view a, std::string_view b) {
  const std::string x = trim_white_space(a);
  const std::string y = trim_white_space(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (ascii_lower(x[i]) != ascii_lower(y[i])) return false;
  }
  return true;
}

std::optional<WebSessionAction> choose_web_session_action(const WebSessionReport& web,
                                                          const AuthStatus& desktop) {
  if (!web.logged_in) {
    if (desktop.logged_in) return WebSessionAction::SignOut;
    return std::nullopt;
  }
  if (!desktop.logged_in) return WebSessionAction::SignIn;
  // Both sides are signed in, but without both addresses a different account cannot be shown, so
  // the desktop's session stays.
  if (!web.email || desktop.email.empty()) return std::nullopt;
  if (emails_match(*web.email, desktop.email)) return std::nullopt;
  return WebSessionAction::SwitchAccount;
}

Result<Json> auth_web_session(const AccountContext& context, const WebSessionReport& report,
                              bool from_app_origin) {
  if (!from_app_origin) return Err(kNotAllowed);
  const auto chosen = choose_web_session_action(report, auth_status(*context.auth));
  if (!chosen) return Json(nullptr);
  const WebSessionAction action = *chosen;
  auto& guards = context.auth->web_session();
  // The pause does not apply to signing out. It is tested before try_begin, because returning
  // after the flag is set and before a Release exists would leave it set.
  if (action != WebSessionAction::SignOut && guards.sign_in_held_back(context.clock->now()))
    return Json(nullptr);
  // A report that arrives while a task runs is dropped, not queued.
  if (!guards.try_begin()) return Json(nullptr);
  // The release travels with the task's callable: if the task never runs or is dropped
  // unfinished, destroying the callable clears the flag.
  auto release = std::make_shared<WebSessionGuards::Release>(&guards);
  Spawner::spawn(context.executor, [context, action, release]() -> Task<void> {
    co_await apply_web_session(context, action, *release);
  });
  return Json(nullptr);
}

Task<void> apply_web_session(const AccountContext& context, WebSessionAction action,
                             WebSessionGuards::Release& busy) {
  // Whatever path this takes, the flag is free once it returns or its frame is destroyed.
  struct ReleaseAtEnd {
    WebSessionGuards::Release& busy;
    ~ReleaseAtEnd() { busy.release(); }
  } at_end{busy};
  // SwitchAccount shares the sign-out steps and then goes on to sign_in. The status is computed
  // when it is emitted, so the clearing has to come first.
  if (action == WebSessionAction::SignOut || action == WebSessionAction::SwitchAccount) {
    co_await request_logout(*context.auth);
    clear_local_auth(*context.auth);
    emit_status(context);
    if (action == WebSessionAction::SignOut) {
      log::info(kTarget, "dictation signed out: the web app is signed out");
      co_return;
    }
  }
  co_await sign_in(context);
}

}  // namespace quillor::auth
