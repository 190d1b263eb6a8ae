#pragma once
// The journal subsystem: EHR profiles, field learning and memory, status, and the transfer of
// notes. One Journal lives for the whole process (the program keeps it beside Core); it owns the
// once-loaded profile table, the learning slot and the field memory's writer lock, and reaches
// the rest of the program only through its ports. It is always held by a shared_ptr: a learning
// run keeps the journal alive on its own thread.
//
// The command bodies below take their decoded arguments; the dispatcher decodes them, runs the
// blocking ones (journal_status, ehr_transfer, ehr_get_active) on the blocking-work pool and
// answers the call. Thread contract: every function may be called from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/ehr_profiles.hpp"
#include "journal/field_memory.hpp"
#include "journal/journal_ports.hpp"
#include "journal/learning.hpp"
#include "journal/transfer.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::journal {

inline constexpr std::string_view kNotAllowedFromThisWindow = "not allowed from this window";

// Who called a command that only the web application's page may use: the web-app view on the
// web application's own origin, or anybody else.
enum class Caller { app_origin, other };

struct EhrSystemStatus {
  std::string ehr;
  std::string display_name;
  std::vector<std::string> learned;  // headings in byte order
  friend bool operator==(const EhrSystemStatus&, const EhrSystemStatus&) = default;
};

struct EhrWindow {
  std::string ehr;
  std::string display_name;
  bool remote = false;
  friend bool operator==(const EhrWindow&, const EhrWindow&) = default;
};

struct EhrStatus {
  std::vector<EhrWindow> windows;  // no window detection on this platform
  std::vector<EhrSystemStatus> systems;
  std::optional<LearnState> learn;  // written as null when none
  friend bool operator==(const EhrStatus&, const EhrStatus&) = default;
};

OrderedJson to_json(const EhrStatus& status);

struct ActiveEhr {
  std::string ehr;
  std::string display_name;
  friend bool operator==(const ActiveEhr&, const ActiveEhr&) = default;
};

// The answer of ehr_get_active: the object, or null for none.
OrderedJson to_json(const std::optional<ActiveEhr>& active);

class Journal : public std::enable_shared_from_this<Journal> {
 public:
  explicit Journal(JournalPorts ports);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const JournalPorts& ports() const { return ports_; }
  // Loaded on first use from the built-in table and the override file.
  const ProfilesFile& profiles() const { return profiles_.get(); }
  LearnSlot& learn_slot() { return learn_slot_; }
  FieldMemory& field_memory() { return field_memory_; }

  // ehr_learn_start: installs a new run and starts its thread; fails with
  // "Lär in fält pågår redan." while a run is in the slot.
  Result<void> start_learning(const std::string& ehr);
  // The body of a run's thread.
  void run_learning(const std::string& ehr, std::vector<std::string> headings,
                    const std::shared_ptr<LearnSession>& session);
  // Records the state, emits "ehr://learn" and sets the learning flag and overlay.
  void publish_learn_state(const LearnState& state);
  // ehr_learn_skip and ehr_learn_stop: flag the running run, if any.
  void learn_skip() { learn_slot_.set_skip(); }
  void learn_stop() { learn_slot_.set_stop(); }

  // ehr_forget_fields: runs within the command call; the outcome is only logged.
  void forget_fields(std::string_view ehr) { field_memory_.forget(ehr); }

  // ehr_status's blocking work.
  EhrStatus journal_status();

  // ehr_transfer's blocking work; every outcome is a TransferResult.
  TransferResult transfer_note(std::string_view target, const TransferPayload& payload);
  // ehr_transfer: refuses every caller but the web application's page before anything else.
  Result<TransferResult> ehr_transfer(Caller caller, std::string_view target,
                                      const TransferPayload& payload);

 private:
  JournalPorts ports_;
  ProfileTable profiles_;
  LearnSlot learn_slot_;
  FieldMemory field_memory_;
};

// No running journal system is detected on this platform: always none.
std::optional<ActiveEhr> detect_active_ehr(std::optional<std::string> preferred);
// ehr_get_active: refuses every caller but the web application's page, then detects.
Result<std::optional<ActiveEhr>> ehr_get_active(Caller caller,
                                                std::optional<std::string> preferred);

}  // namespace quillor::journal
