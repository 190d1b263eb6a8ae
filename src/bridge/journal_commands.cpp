#include "bridge/journal_commands.hpp"

#include <exception>
#include <optional>
#include <string>

#include "bridge/app_url.hpp"
#include "bridge/command_args.hpp"
#include "bridge/commands.hpp"
#include "journal/journal.hpp"
#include "runtime/runtime.hpp"

namespace quillor::bridge {
namespace {

// A context without a journal is reported in the wording of a bad argument: "invalid args
// `journal` for command `...`: state not managed".
Result<std::shared_ptr<journal::Journal>> journal_arg(const CommandContext& ctx,
                                                      const host::CommandCall& call) {
  if (!ctx.journal) return Err(invalid_args("journal", call.command, "state not managed"));
  return ctx.journal;
}

// A predicate set on the context decides alone; the origin of the calling web view counts only
// when there is none.
bool from_app_page(const CommandContext& ctx, const host::CommandCall& call) {
  return ctx.is_app_page ? ctx.is_app_page(call.webview) : is_from_app_origin(call.webview);
}

// Runs `job` (returning the answer) on the page-work pool and answers with its result; an
// exception escaping the job answers its text. Page calls never run on the pool that injection
// and the account session use, however many of them wait.
template <class Job>
void answer_from_pool(const CommandContext& ctx, host::CommandCall& call, Job job) {
  if (!ctx.runtime) return call.reply.reject(invalid_args("runtime", call.command, "no runtime"));
  Runtime* runtime = ctx.runtime;
  ctx.runtime->spawn([runtime, reply = call.reply, job = std::move(job)]() -> Task<void> {
    std::optional<OrderedJson> answer;
    std::string failure;
    try {
      // The job stays in this callable, which lives for the whole task: the pool gets a
      // reference to it, never a copy of what it holds (a whole transfer payload).
      answer = co_await runtime->run_page_work([&job] { return job(); });
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (answer) {
      reply.resolve(*answer);
    } else {
      reply.reject(failure);
    }
  });
}

}  // namespace

void ehr_learn_start_command(const CommandContext& ctx, host::CommandCall& call) {
  auto journal = journal_arg(ctx, call);
  if (!journal) return call.reply.reject(journal.error().message());
  auto ehr = string_arg(call, "ehr");
  if (!ehr) return call.reply.reject(ehr.error().message());
  if (auto started = (*journal)->start_learning(*ehr); !started)
    return call.reply.reject(started.error().message());
  call.reply.resolve(OrderedJson());
}

void ehr_learn_skip_command(const CommandContext& ctx, host::CommandCall& call) {
  auto journal = journal_arg(ctx, call);
  if (!journal) return call.reply.reject(journal.error().message());
  (*journal)->learn_skip();
  call.reply.resolve(OrderedJson());
}

void ehr_learn_stop_command(const CommandContext& ctx, host::CommandCall& call) {
  auto journal = journal_arg(ctx, call);
  if (!journal) return call.reply.reject(journal.error().message());
  (*journal)->learn_stop();
  call.reply.resolve(OrderedJson());
}

void ehr_forget_fields_command(const CommandContext& ctx, host::CommandCall& call) {
  auto journal = journal_arg(ctx, call);
  if (!journal) return call.reply.reject(journal.error().message());
  auto ehr = string_arg(call, "ehr");
  if (!ehr) return call.reply.reject(ehr.error().message());
  (*journal)->forget_fields(*ehr);
  call.reply.resolve(OrderedJson());
}

void ehr_status_command(const CommandContext& ctx, host::CommandCall& call) {
  auto journal = journal_arg(ctx, call);
  if (!journal) return call.reply.reject(journal.error().message());
  answer_from_pool(ctx, call,
                   [journal = *journal] { return journal::to_json(journal->journal_status()); });
}

void ehr_transfer_command(const CommandContext& ctx, host::CommandCall& call) {
  auto journal = journal_arg(ctx, call);
  if (!journal) return call.reply.reject(journal.error().message());
  CommandArgs args(call);
  auto target = args.string("targetEhr");
  if (!target) return call.reply.reject(target.error().message());
  auto member = args.member("payload");
  if (!member) return call.reply.reject(member.error().message());
  auto payload = journal::read_transfer_payload(**member, &call.repeated_keys, "/payload");
  if (!payload)
    return call.reply.reject(invalid_args("payload", call.command, payload.error().chain()));
  if (!from_app_page(ctx, call))
    return call.reply.reject(std::string(journal::kNotAllowedFromThisWindow));
  answer_from_pool(
      ctx, call, [journal = *journal, target = std::move(*target), payload = std::move(*payload)] {
        return journal::to_json(journal->transfer_note(target, payload));
      });
}

// Works without a journal in the context. An absent or null `preferredEhr` is no error: it reaches
// the detection as an empty optional.
void ehr_get_active_command(const CommandContext& ctx, host::CommandCall& call) {
  auto preferred = optional_string_arg(call, "preferredEhr");
  if (!preferred) return call.reply.reject(preferred.error().message());
  if (!from_app_page(ctx, call))
    return call.reply.reject(std::string(journal::kNotAllowedFromThisWindow));
  answer_from_pool(ctx, call, [preferred = std::move(*preferred)] {
    return journal::to_json(journal::detect_active_ehr(preferred));
  });
}

}  // namespace quillor::bridge
