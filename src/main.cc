// The tolven executable.
#include "driver/driver.h"
#include "platform/platform.h"

namespace {

// These carry main's parameters to run, because run_with_large_stack takes a plain function
// without arguments; main sets them first.
int argument_count;
char** arguments;

void run() { tolven::run_tolven(argument_count, arguments); }

}  // namespace

int main(int argc, char** argv) {
  argument_count = argc;
  arguments = argv;
  tolven::platform::initialise_process();
  tolven::platform::run_with_large_stack(run);
}
