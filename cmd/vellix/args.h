#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vellix {

inline constexpr std::string_view kVersion = VELLIX_VERSION;  // project(VERSION)

// The image sizes a site offers, smallest first, and the one taken when none is asked.
inline constexpr std::array<std::string_view, 4> kSizeNames{"small", "medium", "large", "max"};
inline constexpr std::string_view kDefaultSize = kSizeNames[1];

// What the command line asks for. For `Run` the three values are filled in, exactly
// as typed; for the other kinds they keep their defaults.
struct ParsedArgs {
  enum class Kind { Run, Version, Help, Usage };
  Kind kind = Kind::Usage;
  std::string outDir = ".";
  std::string size{kDefaultSize};
  std::string id;
};

// Recognises the process arguments (without the program name) against the single
// synopsis "[-o=<PATH>] [-s=<SIZE>] ID". Pure: writes nothing, exits nothing.
ParsedArgs parseArgs(const std::vector<std::string>& args);

// The help text, byte for byte, with `baseUrl` completing the description line.
std::string helpText(std::string_view baseUrl);

// True for one of kSizeNames, compared byte for byte.
bool isSizeName(std::string_view size);

// "small, medium, large, max".
std::string sizeNamesText();

}  // namespace vellix
