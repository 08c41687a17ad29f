/*
 * Turns the command line into a ProgramOptions and supplies the help text. parseOptions walks the
 * arguments as option and value pairs, sending switches through flagValue and numbers through
 * numberValue, then checks what the options require of one another. Every rejection is thrown as
 * std::invalid_argument with a message naming the option, so a caller gets either a complete
 * result or an exception.
 */
#include "exactArithmetic.h"  // first: see there

#include "options.h"

#include <cstdlib>
#include <stdexcept>

namespace {

// Exact match on two spellings of each value: "True" or "1" throws rather than counting as false.
bool flagValue(const std::string& option, const std::string& value) {
  if (value == "true" || value == "TRUE") return true;
  if (value == "false" || value == "FALSE") return false;
  throw std::invalid_argument(option + " must be true or false, not '" + value + "'");
}

double numberValue(const std::string& option, const std::string& value, double lowest) {
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  // strtod stops at the first character it cannot use, so "10s" leaves end at 's' and is refused.
  // An empty value leaves end at the terminator and needs its own test. Writing !(v >= lowest)
  // also refuses NaN, which v < lowest would let through.
  if (value.empty() || *end != '\0' || !(v >= lowest))
    throw std::invalid_argument(option + " must be a number of at least " +
                                std::to_string(int(lowest)) + ", not '" + value + "'");
  return v;
}

}  // namespace

std::string usage() {
  return "usage: mpirun -np P korvanthel-mpi --items FILE --out TREE [--zi true|false]\n"
         "         [--reorder true|false] [--threads T] [--checkpoint FILE --every SECONDS]\n"
         "         [--progress SECONDS]\n"
         "  --items       items written by writeItems() in R\n"
         "  --out         the tree, for readTree() in R\n"
         "  --zi          zero-inflated criterion (default true)\n"
         "  --reorder     reorder the leaves as lrclust(reorder = TRUE) (default false)\n"
         "  --threads     threads per process, at most the cores it may use (default:\n"
         "                its share of its machine's, within OMP_NUM_THREADS)\n"
         "  --checkpoint  state file, written every --every seconds (default 600) and\n"
         "                resumed from when it exists\n"
         "  --progress    seconds between progress lines on standard error (default 10,\n"
         "                0 for none)\n"
         "  --chunk       slots per chunk of rows dealt to the processes in turn\n"
         "                (default: from the number of items; the tree does not depend on it)\n";
}

// A repeated option overwrites its earlier value.
ProgramOptions parseOptions(int argc, char** argv) {
  ProgramOptions options;
  bool everyGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      options.help = true;
      // Help takes no value, so it must be handled before the next argument is consumed; later
      // arguments are still parsed and can still throw.
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
    // The value is taken as it stands, even if it looks like an option: "--items --out x" sets
    // items to "--out" and then fails on x.
    const std::string value = argv[++i];
    if (option == "--items") {
      options.items = value;
    } else if (option == "--out") {
      options.out = value;
    } else if (option == "--zi") {
      options.zi = flagValue(option, value);
    } else if (option == "--reorder") {
      options.reorder = flagValue(option, value);
    } else if (option == "--threads") {
      const double t = numberValue(option, value, 1);
      // 2.5 truncates to 2, differs from it and is refused.
      if (t != double(int(t)) || t > 4096)
        throw std::invalid_argument("--threads must be a whole number from 1 to 4096");
      options.threads = int(t);
    } else if (option == "--checkpoint") {
      options.checkpoint = value;
    } else if (option == "--every") {
      options.every = numberValue(option, value, 0);
      everyGiven = true;
    } else if (option == "--chunk") {
      const double c = numberValue(option, value, 1);
      if (c != double(int(c))) throw std::invalid_argument("--chunk must be a whole number");
      options.chunk = int(c);
    } else if (option == "--progress") {
      options.progressEvery = numberValue(option, value, 0);
    } else {
      throw std::invalid_argument("unknown option " + option);
    }
  }
  // Comes before the required options are checked, so --help works alone.
  if (options.help) return options;
  if (options.items.empty()) throw std::invalid_argument("--items FILE is required");
  if (options.out.empty()) throw std::invalid_argument("--out TREE is required");
  // everyGiven separates an explicit --every from the default interval, which is harmless without
  // a checkpoint.
  if (everyGiven && options.checkpoint.empty())
    throw std::invalid_argument("--every needs --checkpoint FILE");
  return options;
}
