#pragma once
// The symbols of single keys in a client-side XKB keyboard map, read and written in the one form
// the spare keys use: up to four groups of two levels (plain and with Shift) per key.

#include <X11/XKBlib.h>

#include <memory>
#include <vector>

namespace quillor::platform {

struct XkbDescFree {
  void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
};
using XkbDescOwner = std::unique_ptr<XkbDescRec, XkbDescFree>;

// The parts of the map that a key's symbols are read and written with: changing a key's width
// resizes its actions too, so they must be in the client-side map even though only the symbols
// are sent.
inline constexpr unsigned kKeySymbolParts = XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask;

// Two entries per group, group by group; empty for a key without symbols.
using KeySymbols = std::vector<KeySym>;

KeySymbols key_symbols(XkbDescPtr xkb, KeyCode key);

// Gives `key` the groups that `symbols` needs (trailing empty groups dropped), each of the
// two-level type, and notes the key in `changes`. Empty symbols leave the key without any.
bool set_key_symbols(XkbDescPtr xkb, KeyCode key, const KeySymbols& symbols,
                     XkbMapChangesRec& changes);

// Sends the key symbols of keys `first`..`last` to the server.
bool send_key_symbols(Display* display, XkbDescPtr xkb, XkbMapChangesRec& changes, int first,
                      int last);

}  // namespace quillor::platform
