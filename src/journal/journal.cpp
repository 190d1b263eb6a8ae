#include "journal/journal.hpp"

#include <fmt/format.h>

#include <thread>

#include "runtime/panic.hpp"

namespace quillor::journal {
namespace {

constexpr std::string_view kEmptyNote = "Anteckningen har inget innehåll att överföra.";
constexpr std::string_view kClipboardFailed = "Kunde inte lägga anteckningen i urklippet.";

// Calling an empty std::function throws, so a missing port is replaced by one that returns an
// error. With that error the profiles fall back to the built-in table, and the field memory loads
// as empty and saves nothing.
std::function<Result<std::filesystem::path>()> config_dir_of(const JournalPorts& ports) {
  if (ports.config_dir) return ports.config_dir;
  return [] { return Result<std::filesystem::path>(Err("no platform config directory")); };
}

// Wraps a message for the user. The first member is false for all of them, the successful
// clipboard copy included, so only the text tells the outcomes apart.
TransferResult answer(std::string text) {
  return TransferResult{false, std::move(text), {}};
}

}  // namespace

// The later initialisers read ports_, because the parameter has been moved from by then. Members
// are initialised in declaration order, so ports_ must be declared before the other two. The
// profile loader is only stored here and runs on first use.
Journal::Journal(JournalPorts ports)
    : ports_(std::move(ports)),
      profiles_([dir = config_dir_of(ports_)] { return load_profiles(dir()); }),
      field_memory_(config_dir_of(ports_)) {}

Result<void> Journal::start_learning(const std::string& ehr) {
  auto session = std::make_shared<LearnSession>();
  if (!learn_slot_.install(session)) return Err(std::string(kLearningAlreadyRunning));
  std::vector<std::string> headings = ports_.settings->ehr_settings().learn_headings;
  // The run holds the journal, so it outlives whoever started it.
  auto run = [self = shared_from_this(), ehr, headings = std::move(headings), session]() mutable {
    run_guarded([&] { self->run_learning(ehr, std::move(headings), session); });
  };
  try {
    if (ports_.start_thread)
      ports_.start_thread(std::move(run));
    else
      std::thread(std::move(run)).detach();
  } catch (const std::exception& e) {
    // No run will ever end this session: free the slot, or every later start would be refused.
    learn_slot_.remove_if(session);
    return Err(fmt::format("failed to start the learning thread: {}", e.what()));
  }
  return Ok();
}

void Journal::run_learning(const std::string& ehr, std::vector<std::string> /*headings*/,
                           const std::shared_ptr<LearnSession>& session) {
  // Nothing here learns fields: a known system gets its final state at once.
  if (const EhrSystem* system = profiles().find(ehr)) {
    publish_learn_state(LearnState{
        false, system->id, system->display_name, {}, 0, 0, std::string(kLearningUnsupported)});
  }
  // This also covers an unknown id, for which no state was published. The flags are touched only
  // when remove_if returns true for this run's own session. The overlay is shared with dictation
  // and stays up while that is running.
  if (learn_slot_.remove_if(session)) {
    ports_.flags->set_learning_active(false);
    if (!ports_.flags->dictating()) ports_.flags->set_overlay_visible(false);
  }
}

// Brings slot, event and flags into line for one state. An active state shows the overlay even
// during dictation; an inactive one hides it only when no dictation is running.
void Journal::publish_learn_state(const LearnState& state) {
  // The slot changes before the event goes out, so a status request after the event sees it.
  learn_slot_.record(state);
  ports_.events->emit(kLearnEvent, to_json(state));
  ports_.flags->set_learning_active(state.active);
  // While dictation runs an inactive state leaves the overlay as the controller has it.
  if (state.active || !ports_.flags->dictating()) ports_.flags->set_overlay_visible(state.active);
}

// Rows follow the profile table, so learned entries for an id the table lacks are not reported.
// The memory is read from disk on each call, and headings come out in byte order. `windows` is
// left as constructed, since nothing here detects any.
EhrStatus Journal::journal_status() {
  const FieldMaps memory = field_memory_.load();
  EhrStatus status;
  for (const auto& system : profiles().systems) {
    EhrSystemStatus row{system.id, system.display_name, {}};
    if (auto it = memory.systems.find(system.id); it != memory.systems.end()) {
      for (const auto& [heading, locator] : it->second) row.learned.push_back(heading);
    }
    status.systems.push_back(std::move(row));
  }
  status.learn = learn_slot_.last();
  return status;
}

TransferResult Journal::transfer_note(std::string_view target, const TransferPayload& payload) {
  const EhrSettings ehr = ports_.settings->ehr_settings();
  const auto entry = ehr.systems.find(std::string(target));
  const bool by_clipboard =
      entry != ehr.systems.end() && entry->second.method == TransferMethod::clipboard;

  const EhrSystem* system = profiles().find(target);
  if (system == nullptr) return answer(fmt::format("Okänt journalsystem: {}", target));

  const auto sections = note_sections(payload);
  if (sections.empty()) return answer(std::string(kEmptyNote));

  if (!by_clipboard)
    return answer(fmt::format("Överföring till {} stöds bara i Windows.", system->display_name));

  if (!ports_.clipboard) return answer(std::string(kClipboardFailed));
  auto clipboard = ports_.clipboard->open();
  if (!clipboard || !*clipboard) return answer(std::string(kClipboardFailed));
  // Where a clipboard manager runs, the note outlives this process.
  if (!(*clipboard)->keep_text(lay_out_note(sections)))
    return answer(std::string(kClipboardFailed));
  return answer(fmt::format("Anteckningen ligger i urklippet \u2013 klicka i {} och tryck Ctrl+V.",
                            system->display_name));
}

// A refused caller gets an error, while a transfer that cannot be done is an ordinary result
// carrying a message. Callers must handle both.
Result<TransferResult> Journal::ehr_transfer(Caller caller, std::string_view target,
                                             const TransferPayload& payload) {
  if (caller != Caller::app_origin) return Err(std::string(kNotAllowedFromThisWindow));
  return transfer_note(target, payload);
}

std::optional<ActiveEhr> detect_active_ehr(std::optional<std::string> /*preferred*/) {
  return std::nullopt;
}

// The origin is checked even though detection has nothing to report, so a foreign window gets an
// error and not an empty answer.
Result<std::optional<ActiveEhr>> ehr_get_active(Caller caller,
                                                std::optional<std::string> preferred) {
  if (caller != Caller::app_origin) return Err(std::string(kNotAllowedFromThisWindow));
  return detect_active_ehr(std::move(preferred));
}

OrderedJson to_json(const EhrStatus& status) {
  OrderedJson windows = OrderedJson::array();
  for (const auto& window : status.windows) {
    OrderedJson w = OrderedJson::object();
    w["ehr"] = window.ehr;
    w["displayName"] = window.display_name;
    w["remote"] = window.remote;
    windows.push_back(std::move(w));
  }
  OrderedJson systems = OrderedJson::array();
  for (const auto& system : status.systems) {
    OrderedJson s = OrderedJson::object();
    s["ehr"] = system.ehr;
    s["displayName"] = system.display_name;
    s["learned"] = system.learned;
    systems.push_back(std::move(s));
  }
  OrderedJson o = OrderedJson::object();
  o["windows"] = std::move(windows);
  o["systems"] = std::move(systems);
  // "learn" is present in each answer and is null when the slot has no last state, so readers can
  // test the value instead of the key.
  o["learn"] = status.learn ? to_json(*status.learn) : OrderedJson();
  return o;
}

OrderedJson to_json(const std::optional<ActiveEhr>& active) {
  // A default-constructed value is JSON null, which is how "no active system" reaches the reader.
  if (!active) return OrderedJson();
  OrderedJson o = OrderedJson::object();
  o["ehr"] = active->ehr;
  o["displayName"] = active->display_name;
  return o;
}

}  // namespace quillor::journal
