// quillor_asset_gen --pages DIR --out FILE: writes the embedded page table of DIR as C++.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "manifest/asset_gen/asset_gen.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fs::path pages, out;
  // Flags are read in pairs, and the `i + 1 < argc` bound guarantees that a flag has a value. An
  // unknown flag is skipped here, but with argc fixed at 5 it leaves one path empty, as does a
  // repeated flag, and both end in the usage text.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--pages")
      pages = argv[i + 1];
    else if (flag == "--out")
      out = argv[i + 1];
  }
  if (pages.empty() || out.empty() || argc != 5) {
    std::fprintf(stderr, "usage: quillor_asset_gen --pages DIR --out FILE\n");
    return 2;
  }
  auto table = quillor::manifest::asset_gen::build_table(pages);
  if (!table) {
    std::fprintf(stderr, "quillor_asset_gen: error: %s (page folder %s)\n",
                 table.error().chain().c_str(), pages.string().c_str());
    return 1;
  }
  const std::string source = quillor::manifest::asset_gen::emit_source(*table);

  const fs::path tmp = out.string() + ".tmp";
  {
    // The text goes to a sibling file first, so a failed write leaves an existing output
    // untouched. The block closes the stream before the rename, which Windows can refuse for an
    // open file.
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << source;
    if (!file.flush()) {
      std::fprintf(stderr, "quillor_asset_gen: error: cannot write %s\n", tmp.string().c_str());
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (ec) {
    std::fprintf(stderr, "quillor_asset_gen: error: cannot write %s: %s\n", out.string().c_str(),
                 ec.message().c_str());
    return 1;
  }
  return 0;
}
