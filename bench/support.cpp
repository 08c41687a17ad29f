// The console of the benchmark build: silent, never interrupts. Engines that
// are given no console of their own report here.
#include "console.h"

namespace {

class SilentConsole : public Console {
 public:
  void write(const std::string&) override {}
};

}  // namespace

Console& defaultConsole() {
  static SilentConsole console;
  return console;
}
