// The settings of a run.
#include "base/options.h"

namespace tolven {

Options options;
char directive_char = '#';
std::uint8_t protected_mode = 0;

void reset_options() {
  options = Options{};
  directive_char = '#';
  protected_mode = 0;
}

}  // namespace tolven
