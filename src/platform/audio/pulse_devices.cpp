/*
 * Asks the audio server for its defaults, sources and sinks over a connection opened for this one
 * listing, and names the devices. read_device_snapshot() sends three requests together and waits;
 * the answers arrive on the loop's thread and fill one Collector, which the loop's lock guards.
 * Each finished answer, good or bad, lowers `pending`, and the wait ends at zero, on a lost
 * connection or at the deadline. Names are given last, as they depend on the whole list.
 */
#include "platform/audio/pulse_devices.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace quillor::platform::pulse {
namespace {

// Filled on the loop's thread by the three answers of one listing.
struct Collector {
  PulseLoop* loop = nullptr;
  DeviceSnapshot snapshot;
  // One for each request: server defaults, sources, sinks. An answer that did not count down would
  // hold the listing until its deadline.
  int pending = 3;
  std::string error;

  void finish_one() {
    --pending;
    loop->signal();
  }
  void failed(std::string text) {
    if (error.empty()) error = std::move(text);
  }
};

template <class Info>
DeviceEntry entry_of(const Info& info) {
  DeviceEntry entry;
  entry.server_name = info.name ? info.name : "";
  entry.description = info.description ? info.description : "";
  entry.channels = info.sample_spec.channels;
  entry.sample_rate = info.sample_spec.rate;
  return entry;
}

template <class Info>
void collect_entry(const Info* info, int eol, Collector& collector,
                   std::vector<DeviceEntry>& into) {
  // 0 comes with an entry, a positive value ends the list, a negative one ends it with an error.
  // Two sources thus make three calls but one countdown.
  if (eol != 0) {
    if (eol < 0) collector.failed("listing the audio devices: " + collector.loop->error_text());
    collector.finish_one();
    return;
  }
  // An exception must not pass through libpulse's C code, which called this, so it becomes an
  // error text here.
  try {
    if (info != nullptr && info->name != nullptr) into.push_back(entry_of(*info));
  } catch (const std::exception&) {
    collector.failed("listing the audio devices: out of memory");
  }
}

void on_source(pa_context* /*context*/, const pa_source_info* info, int eol, void* user) {
  auto& collector = *static_cast<Collector*>(user);
  collect_entry(info, eol, collector, collector.snapshot.sources);
}

void on_sink(pa_context* /*context*/, const pa_sink_info* info, int eol, void* user) {
  auto& collector = *static_cast<Collector*>(user);
  collect_entry(info, eol, collector, collector.snapshot.sinks);
}

void on_server(pa_context* /*context*/, const pa_server_info* info, void* user) {
  auto& collector = *static_cast<Collector*>(user);
  if (info == nullptr) {
    collector.failed("reading the audio server's defaults: " + collector.loop->error_text());
  } else {
    try {
      auto& s = collector.snapshot;
      s.default_source = info->default_source_name ? info->default_source_name : "";
      s.default_sink = info->default_sink_name ? info->default_sink_name : "";
      s.server_format.channels = info->sample_spec.channels;
      s.server_format.sample_rate = info->sample_spec.rate;
    } catch (const std::exception&) {
      collector.failed("reading the audio server's defaults: out of memory");
    }
  }
  collector.finish_one();
}

}  // namespace

void assign_device_names(std::vector<DeviceEntry>& entries) {
  for (auto& entry : entries) {
    // The count includes the entry itself, hence more than 1. Two devices described as "USB Audio"
    // both take their server names, while a single "Speakers" keeps its description.
    const bool shared = std::count_if(entries.begin(), entries.end(), [&](const DeviceEntry& e) {
                          return e.description == entry.description;
                        }) > 1;
    entry.name = entry.description.empty() || shared ? entry.server_name : entry.description;
  }
}

Result<DeviceSnapshot> read_device_snapshot(ConnectGate& gate, Deadline deadline) {
  auto loop = PulseLoop::connect("quillor-pa-list", gate, deadline);
  if (!loop) return Err(std::move(loop).error());
  Collector collector;
  collector.loop = loop->get();
  {
    // The callbacks need this lock, so no answer is handled before wait() releases it, when all
    // three requests are out. Declared before the requests, it is released after they are
    // cancelled.
    PulseLoop::Lock lock(**loop);
    pa_context* context = (*loop)->context();
    PulseOperation server(pa_context_get_server_info(context, &on_server, &collector));
    PulseOperation sources(pa_context_get_source_info_list(context, &on_source, &collector));
    PulseOperation sinks(pa_context_get_sink_info_list(context, &on_sink, &collector));
    if (!server || !sources || !sinks) {
      return Err("listing the audio devices: " + (*loop)->error_text());
    }
    const auto waited = (*loop)->wait([&] { return collector.pending == 0; }, deadline);
    if (waited == PulseLoop::Wait::Lost) {
      return Err("listing the audio devices: " + (*loop)->error_text());
    }
    if (waited == PulseLoop::Wait::TimedOut) {
      return Err("the audio server did not list its devices in time");
    }
    // The requests above are cancelled on the way out, before `collector` goes.
  }
  if (!collector.error.empty()) return Err(std::move(collector.error));
  assign_device_names(collector.snapshot.sources);
  assign_device_names(collector.snapshot.sinks);
  // A member is not moved on return by itself; without std::move both lists would be copied.
  return std::move(collector.snapshot);
}

}  // namespace quillor::platform::pulse
