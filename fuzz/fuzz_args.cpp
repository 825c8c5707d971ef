// Command-line recognition on arbitrary argument lists: the input is split at NUL
// bytes into arguments. Besides not crashing, a run result must satisfy what the
// synopsis promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool helpOk = !vellix::helpText("https://library.example").empty();
  if (!helpOk) __builtin_trap();

  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(cur);

  const vellix::ParsedArgs p = vellix::parseArgs(args);
  using Kind = vellix::ParsedArgs::Kind;
  if (args.empty() && p.kind != Kind::Usage) __builtin_trap();
  if (p.kind == Kind::Version && args[0] != "-v" && args[0] != "--version") __builtin_trap();
  if (p.kind == Kind::Help && args[0] != "-h" && args[0] != "--help") __builtin_trap();
  if (p.kind == Kind::Run) {
    // Nothing may follow the ID, so it is always the last argument.
    if (p.id != args.back()) __builtin_trap();
    // Without "--" before it, an ID never looks like an option.
    const bool afterDashDash = args.size() >= 2 && args[args.size() - 2] == "--";
    if (!afterDashDash && p.id.size() > 1 && p.id[0] == '-') __builtin_trap();
    // Each option takes at most one argument of its own, plus the ID and "--".
    if (args.size() > 6) __builtin_trap();
  }
  return 0;
}
