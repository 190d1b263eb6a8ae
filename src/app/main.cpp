#include <malloc.h>

#include <string>
#include <vector>

#include "app/frame.hpp"

int main(int argc, char** argv) {
  // Threads that come and go with every dictation (capture, sounds, audio-server connections)
  // would each leave a malloc arena of their own behind; a small fixed number keeps the
  // program's resident size flat over a day of dictations.
  mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv, argv + argc);
  quillor::run(std::move(args));
}
