#include <string>
#include <vector>

#include "main.hpp"

int main(int argc, char** argv) {
  // Arguments that are not valid UTF-8 simply match no switch.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  olvex::program_main(args);
}
