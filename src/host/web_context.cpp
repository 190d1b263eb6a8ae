// The shell's web context: memory-pressure limits for its web processes and the network process,
// and a cache model for an application, not a browser.

#include "host/web_context.hpp"

namespace quillor::host {
namespace {

// A web process above a quarter of this limit frees its caches and collects its garbage at each
// check; above nine tenths it frees what it can. None is ever killed for its size. The local
// views' process is always above the quarter, so what dictations leave there goes at the next
// check.
constexpr guint kMemoryLimitMb = 100;
constexpr double kConservativeShare = 0.25;
constexpr double kStrictShare = 0.9;

// Each check reads the process's whole memory map, tens of milliseconds of work: at the default
// of every 30 s that is most of what an idle web process costs. Every two minutes keeps that
// small and still gives back within minutes what dictations leave. Pressure on the machine as a
// whole reaches the processes at once through the monitor WebKit runs in the program.
constexpr double kPollIntervalSeconds = 120;

WebKitMemoryPressureSettings* memory_pressure_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kMemoryLimitMb);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeShare);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictShare);
  webkit_memory_pressure_settings_set_poll_interval(settings, kPollIntervalSeconds);
  return settings;
}

}  // namespace

WebKitWebContext* new_web_context() {
  WebKitMemoryPressureSettings* network = memory_pressure_settings();
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);

  WebKitMemoryPressureSettings* web = memory_pressure_settings();
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  // No back-forward cache of whole pages and small memory caches: the views keep one page each.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  return context;
}

}  // namespace quillor::host
