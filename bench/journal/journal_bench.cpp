// Plain-text conversion figures: a clinical note of about 4 KiB with headings, lists, emphasis,
// links and line breaks, converted whole and section by section.

#include <chrono>
#include <cstdio>
#include <string>

#include "journal/plain_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string sample_note() {
  const std::string unit =
      "## Anamnes\r\nPatienten **mår bra** sedan i _går_.<br>Inga nya besvär&nbsp;alls.\n"
      "> - [x] Kontroll av `CRP` enligt [rutin](https://example.invalid/rutin)\n"
      "* Feber 38,5 \\*obs\\* snake_case_värde\n---\n\n\n";
  // Whole units are added until the size reaches 4096 bytes, so the note ends on a complete unit
  // and may be slightly longer.
  std::string note;
  while (note.size() < 4096) note += unit;
  return note;
}

}  // namespace

int main() {
  const std::string note = sample_note();
  constexpr int kRounds = 2000;
  // Adding up the result sizes and using the sum in the exit code keeps the optimiser from
  // dropping the conversions.
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) sink += quillor::journal::to_plain_text(note).size();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double bytes = static_cast<double>(note.size()) * kRounds;
  std::printf("plain_text_note_bytes: %zu bytes\n", note.size());
  std::printf("plain_text_per_note: %.1f us\n", seconds / kRounds * 1e6);
  // Counts input bytes in units of a million: 8.4 MB converted in 0.1 s prints as 84.0 MB/s.
  std::printf("plain_text_throughput: %.1f MB/s\n", bytes / seconds / 1e6);

  const auto clean_start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // The whole note is passed as the section's text; an empty result adds nothing to the sum, but
    // its time still counts.
    if (auto section = quillor::journal::clean_section("## Bedömning:", note))
      sink += section->content.size();
  }
  const double clean_seconds = std::chrono::duration<double>(Clock::now() - clean_start).count();
  std::printf("clean_section_per_note: %.1f us\n", clean_seconds / kRounds * 1e6);
  return sink == 0 ? 1 : 0;
}
