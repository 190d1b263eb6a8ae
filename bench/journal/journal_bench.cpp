// Plain-text conversion figures: a clinical note of about 4 KiB with headings, lists, emphasis,
// links and line breaks, converted whole and section by section; then the time per MB for notes
// of 1, 4 and 16 MiB of an ordinary note and of single lines built from stacked marks and
// unclosed links, with the ratio of times between sizes (linear: 4x the size takes about 4x the
// time). Each figure is the best of three runs, as the machine is shared.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// A note of `bytes` made of `unit` repeated, and `tail` after it.
std::string repeated(std::string_view unit, std::size_t bytes, std::string_view tail) {
  std::string note;
  note.reserve(bytes + tail.size());
  while (note.size() + unit.size() <= bytes) note += unit;
  note += tail;
  return note;
}

struct Shape {
  const char* name;
  std::string unit;
  const char* tail;  // keeps a line of marks from being a rule or empty
};

double best_seconds(const std::string& note, std::size_t& sink) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    sink += quillor::journal::to_plain_text(note).size();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (round == 0 || seconds < best) best = seconds;
  }
  return best;
}

void large_notes(std::size_t& sink) {
  const std::vector<Shape> shapes = {
      {"ordinary", sample_note(), ""}, {"quotes", ">", "x"},
      {"list_marks", "- ", "x"},       {"headings", "# ", "x"},
      {"unclosed_links", "[", "x"},    {"empty_links_unclosed", "[](", "x"},
  };
  for (const auto& shape : shapes) {
    double seconds[3] = {};
    const std::size_t sizes[3] = {1u << 20, 4u << 20, 16u << 20};
    for (int i = 0; i < 3; ++i) {
      const std::string note = repeated(shape.unit, sizes[i], shape.tail);
      seconds[i] = best_seconds(note, sink);
      std::printf("plain_text_%s_%zuMiB_per_MB: %.2f ms\n", shape.name, sizes[i] >> 20,
                  seconds[i] * 1e3 / (static_cast<double>(note.size()) / 1e6));
    }
    std::printf("plain_text_%s_time_ratio_4MiB_to_1MiB: %.2f x\n", shape.name,
                seconds[1] / seconds[0]);
    std::printf("plain_text_%s_time_ratio_16MiB_to_4MiB: %.2f x\n", shape.name,
                seconds[2] / seconds[1]);
  }
}

}  // namespace

int main() {
  const std::string note = sample_note();
  constexpr int kRounds = 2000;
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) sink += quillor::journal::to_plain_text(note).size();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double bytes = static_cast<double>(note.size()) * kRounds;
  std::printf("plain_text_note_bytes: %zu bytes\n", note.size());
  std::printf("plain_text_per_note: %.1f us\n", seconds / kRounds * 1e6);
  std::printf("plain_text_throughput: %.1f MB/s\n", bytes / seconds / 1e6);

  const auto clean_start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (auto section = quillor::journal::clean_section("## Bedömning:", note))
      sink += section->content.size();
  }
  const double clean_seconds = std::chrono::duration<double>(Clock::now() - clean_start).count();
  std::printf("clean_section_per_note: %.1f us\n", clean_seconds / kRounds * 1e6);
  large_notes(sink);
  return sink == 0 ? 1 : 0;
}
