/*
 * Converts between a key's symbols in an XKB map and a flat list, where group g has its plain
 * symbol at 2g and its Shift symbol at 2g + 1. Edits touch only the client-side map. The server
 * sees them once send_key_symbols passes on a range of keys.
 */
#include "platform/keyboard/xkb_keys_x11.hpp"

#include <X11/keysym.h>

#include <algorithm>

namespace quillor::platform {

KeySymbols key_symbols(XkbDescPtr xkb, KeyCode key) {
  KeySymbols out;
  const int groups = XkbKeyNumGroups(xkb, key);
  for (int g = 0; g < groups; ++g) {
    const int width = XkbKeyGroupWidth(xkb, key, g);
    for (int level = 0; level < 2; ++level)
      out.push_back(level < width ? XkbKeySymEntry(xkb, key, level, g) : NoSymbol);
  }
  // Only trailing empty pairs go, so lists compare equal whatever empty groups a key ends with; an
  // empty group in the middle stays to keep later indexes right.
  while (out.size() >= 2 && out[out.size() - 1] == NoSymbol && out[out.size() - 2] == NoSymbol)
    out.resize(out.size() - 2);
  return out;
}

bool set_key_symbols(XkbDescPtr xkb, KeyCode key, const KeySymbols& symbols,
                     XkbMapChangesRec& changes) {
  std::size_t used = symbols.size() / 2;
  while (used > 0 && symbols[2 * used - 1] == NoSymbol && symbols[2 * used - 2] == NoSymbol) --used;
  const int groups = static_cast<int>(std::min<std::size_t>(used, XkbNumKbdGroups));
  int types[XkbNumKbdGroups] = {XkbTwoLevelIndex, XkbTwoLevelIndex, XkbTwoLevelIndex,
                                XkbTwoLevelIndex};
  // One bit per group: three groups give (1 << 3) - 1 = 7.
  const unsigned mask = groups == 0 ? XkbGroup1Mask : (1u << groups) - 1u;
  if (XkbChangeTypesOfKey(xkb, key, groups, mask, groups == 0 ? nullptr : types, &changes) !=
      Success)
    return false;
  if (groups == 0) return true;
  KeySym* syms = XkbResizeKeySyms(xkb, key, groups * 2);
  if (syms == nullptr) return false;
  for (int i = 0; i < groups * 2; ++i) syms[i] = symbols[static_cast<std::size_t>(i)];
  return true;
}

bool send_key_symbols(Display* display, XkbDescPtr xkb, XkbMapChangesRec& changes, int first,
                      int last) {
  // Replaces the range noted so far, so unedited keys between first and last are sent from the
  // client copy too.
  changes.changed = static_cast<unsigned short>(changes.changed | XkbKeySymsMask);
  changes.first_key_sym = static_cast<KeyCode>(first);
  changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
  // Only the key symbols are sent; key types are the map's own and did not change.
  changes.changed = static_cast<unsigned short>(changes.changed & ~XkbKeyTypesMask);
  return XkbChangeMap(display, xkb, &changes) == True;
}

}  // namespace quillor::platform
