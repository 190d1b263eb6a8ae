#include <malloc.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "app/frame.hpp"

int main(int argc, char** argv) {
  // Threads that come and go with every dictation (capture, sounds, audio-server connections)
  // would each leave a malloc arena of their own behind; a small fixed number keeps the
  // program's resident size flat over a day of dictations.
  mallopt(M_ARENA_MAX, 2);
  // Each dictation allocates and frees buffers of a few hundred kilobytes (the capture's ring is
  // about 330 KB). After the first is freed glibc would raise its mapping threshold above them,
  // so that the next ones come from the heap and stay resident once freed. A fixed threshold
  // keeps them in mappings of their own, returned on free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The web processes inherit this before the first is started. Painting the overlay's pill and
  // the local pages on the CPU spares each process that composites a GPU painting context and
  // its caches (over ten megabytes), and a software GL driver gains nothing from it. A value the
  // user set is kept.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  std::vector<std::string> args(argv, argv + argc);
  quillor::run(std::move(args));
}
