/*
 * Turns versioned lists into JSON text in three layers: an element_to_json overload for the
 * element type, list_to_json for the array and write_versioned for the envelope around it. Members
 * are written in the order they are assigned, so moving an assignment changes the output.
 */
#include "auth/sync_envelope.hpp"

#include "settings/settings.hpp"

namespace quillor::auth {

OrderedJson element_to_json(const Snippet& s) {
  OrderedJson o = OrderedJson::object();
  o["trigger"] = s.trigger;
  o["expansion"] = s.expansion;
  o["label"] = s.label;
  return o;
}

OrderedJson element_to_json(const WordlistEntry& e) {
  OrderedJson o = OrderedJson::object();
  o["term"] = e.term;
  // Stored as a floating-point number, so the writer gives it a fraction ("2.0").
  o["weight"] = e.weight;
  return o;
}

OrderedJson element_to_json(const SettingsElement& v) {
  // The source iterates its objects in key order, which the ordered copy keeps.
  return OrderedJson(v);
}

template <class T>
OrderedJson list_to_json(const std::vector<T>& list) {
  // Created as an array outright, so an empty list is written as [] and not as null.
  OrderedJson out = OrderedJson::array();
  for (const auto& element : list) out.push_back(element_to_json(element));
  return out;
}

template <class T>
std::string write_versioned(const Versioned<T>& list, JsonLayout layout) {
  OrderedJson o = OrderedJson::object();
  o["version"] = list.version;
  o["data"] = list_to_json(list.data);
  return write_json_text(o, layout == JsonLayout::Pretty ? 2 : 0);
}

// The template bodies are visible only here, so another element type needs its own element_to_json
// overload and a line in both groups below, or its callers fail to link.
template std::string write_versioned<Snippet>(const Versioned<Snippet>&, JsonLayout);
template std::string write_versioned<WordlistEntry>(const Versioned<WordlistEntry>&, JsonLayout);
template std::string write_versioned<SettingsElement>(const Versioned<SettingsElement>&,
                                                      JsonLayout);
template OrderedJson list_to_json<Snippet>(const std::vector<Snippet>&);
template OrderedJson list_to_json<WordlistEntry>(const std::vector<WordlistEntry>&);
template OrderedJson list_to_json<SettingsElement>(const std::vector<SettingsElement>&);

}  // namespace quillor::auth
