#include <string>
#include <vector>

#include "app/frame.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  quillor::run(std::move(args));
}
