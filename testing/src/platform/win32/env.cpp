// Windows: set_env with _putenv_s, where an empty value removes the variable.
#include <cstdlib>

#include "masque/testing/files.hpp"

namespace masque::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable from the C runtime's environment.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace masque::testing
