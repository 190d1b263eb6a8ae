#pragma once
// Typing rates into the test target window: ours through the keystroke injector and, when
// xdotool is installed, `xdotool type` on the same window and text.

namespace quillor::bench {

// Prints the typing figures; answers whether all of ours arrived exactly.
bool print_typing_figures();

}  // namespace quillor::bench
