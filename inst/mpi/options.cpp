/*
 * Turns the command line into a ProgramOptions, or throws std::invalid_argument with a message
 * that names the option. The parser walks the arguments in pairs of option and value, and hands
 * flags and numbers to helpers that check the whole text before they convert it. Rules that
 * involve more than one option wait until the walk is over, so the order of the arguments does not
 * matter to them. main() prints a thrown message together with the usage text and exits with
 * status 2.
 */
#include "exactArithmetic.h"  // first: see there

#include "options.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace {

// Matches these four spellings exactly: "True", "1" or an empty value throws.
bool flagValue(const std::string& option, const std::string& value) {
  if (value == "true" || value == "TRUE") return true;
  if (value == "false" || value == "FALSE") return false;
  throw std::invalid_argument(option + " must be true or false, not '" + value + "'");
}

// Decimal digits, an optional fraction and exponent: no sign, no spaces,
// no hexadecimal, no "inf" or "nan", which strtod would take.
bool decimal(const std::string& value, bool whole) {
  std::size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one.
  const auto digits = [&value, &i]() {
    const std::size_t from = i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
    return i > from;
  };
  // A digit must come first, so ".5" is refused.
  if (!digits()) return false;
  if (whole) return i == value.size();
  if (i < value.size() && value[i] == '.') {
    ++i;
    // The result is ignored on purpose: "5." passes with no digits after the point.
    digits();
  }
  if (i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
    ++i;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" fail.
    if (!digits()) return false;
  }
  // Text left over, as in "10s", makes the value invalid.
  return i == value.size();
}

double numberValue(const std::string& option, const std::string& value, double lowest,
                   const std::string& what = "a number of seconds") {
  // Malformed text becomes NaN, so that one test below rejects it along with values out of range.
  const double v = decimal(value, false) ? std::strtod(value.c_str(), nullptr) : std::nan("");
  // Written as !(v >= lowest) because each comparison with NaN is false; v < lowest would let NaN
  // through. isfinite stops well-formed text that overflows, such as "1e999".
  if (!(v >= lowest) || !std::isfinite(v))
    throw std::invalid_argument(option + " must be " + what + " of at least " +
                                std::to_string(int(lowest)) + " (decimal digits), not '" + value +
                                "'");
  return v;
}

int wholeValue(const std::string& option, const std::string& value, int lowest, int highest) {
  // Ten characters are enough for 2147483647, and a double holds every ten-digit integer exactly,
  // so the range test is exact. Leading zeros count towards the length: "00000000001" is refused.
  const double v = decimal(value, true) && value.size() <= 10 ? std::strtod(value.c_str(), nullptr)
                                                              : std::nan("");
  if (!(v >= lowest && v <= highest))
    throw std::invalid_argument(option + " must be a whole number from " + std::to_string(lowest) +
                                " to " + std::to_string(highest) + " (decimal digits), not '" +
                                value + "'");
  // The cast cannot overflow, since v lies between two ints.
  return int(v);
}

}  // namespace

// The defaults here are plain text, so a changed default must be changed here too.
std::string usage() {
  return "usage: mpirun -np P korvanthel-mpi --items FILE --out TREE [--zi true|false]\n"
         "         [--reorder true|false] [--resolution WIDTH] [--threads T]\n"
         "         [--checkpoint FILE --every SECONDS] [--progress SECONDS]\n"
         "  --items       items written by writeItems() in R\n"
         "  --out         the tree, for readTree() in R\n"
         "  --zi          zero-inflated criterion (default true)\n"
         "  --reorder     reorder the leaves as lrclust(reorder = TRUE) (default false)\n"
         "  --resolution  width of the grid the values were rounded to, as\n"
         "                lrclust(resolution = ): 1 for counts; its rounding variance\n"
         "                WIDTH^2 / 12 is added to every item's (default 0)\n"
         "  --threads     threads per process, at most the cores it may use (default:\n"
         "                its share of its machine's, within OMP_NUM_THREADS)\n"
         "  --checkpoint  state file, written every --every seconds (default 600) and\n"
         "                resumed from when it exists\n"
         "  --progress    seconds between progress lines on standard error (default 10,\n"
         "                0 for none)\n"
         "  --chunk       slots per chunk of rows dealt to the processes in turn\n"
         "                (default: from the number of items; the tree does not depend on it)\n";
}

// When an option is repeated, its last value wins.
ProgramOptions parseOptions(int argc, char** argv) {
  ProgramOptions options;
  // Needed because "--every 600" leaves the same number as the documented default.
  bool everyGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      options.help = true;
      continue;
    }
    // Keeps the read of argv[++i] below within argc.
    if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--items") {
      options.items = value;
    } else if (option == "--out") {
      options.out = value;
    } else if (option == "--zi") {
      options.zi = flagValue(option, value);
    } else if (option == "--reorder") {
      options.reorder = flagValue(option, value);
    } else if (option == "--resolution") {
      options.resolution = numberValue(option, value, 0, "a number");
    } else if (option == "--threads") {
      options.threads = wholeValue(option, value, 1, 4096);
    } else if (option == "--checkpoint") {
      options.checkpoint = value;
    } else if (option == "--every") {
      options.every = numberValue(option, value, 0);
      everyGiven = true;
    } else if (option == "--chunk") {
      options.chunk = wholeValue(option, value, 1, std::numeric_limits<int>::max());
    } else if (option == "--progress") {
      options.progressEvery = numberValue(option, value, 0);
    } else {
      throw std::invalid_argument("unknown option " + option);
    }
  }
  // Comes before the required options are checked, so --help works alone; a bad argument beside it
  // still throws in the loop.
  if (options.help) return options;
  if (options.items.empty()) throw std::invalid_argument("--items FILE is required");
  if (options.out.empty()) throw std::invalid_argument("--out TREE is required");
  if (everyGiven && options.checkpoint.empty())
    throw std::invalid_argument("--every needs --checkpoint FILE");
  return options;
}
