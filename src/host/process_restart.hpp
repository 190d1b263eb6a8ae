#pragma once
// Starting the program again in place of the running one.
//
// Thread contract: called once, on the main thread, after the event loop has ended.

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace quillor::host {

// Replaces the process image with `program` and `args`. The old image's web processes end first
// (the new image never started them, so they would stay behind as its zombies) and none of its
// descriptors beyond the standard streams survives. Answers only when the exec failed.
Result<void> restart_process(const std::filesystem::path& program,
                             const std::vector<std::string>& args);

}  // namespace quillor::host
