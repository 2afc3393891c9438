// POSIX: set_env with setenv and unsetenv.
#include <cstdlib>

#include "masque/testing/files.hpp"

namespace masque::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace masque::testing
