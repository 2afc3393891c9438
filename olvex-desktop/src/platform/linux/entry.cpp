// Linux: main ignores SIGPIPE and hands its arguments to program_main as they are.
#include <signal.h>

#include <string>
#include <vector>

#include "main.hpp"

int main(int argc, char** argv) {
  // Status lines go to stderr; a reader that went away must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  // Arguments that are not valid UTF-8 simply match no switch.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  olvex::program_main(args);
}
