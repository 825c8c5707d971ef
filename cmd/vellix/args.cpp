/*
 * Turns the argument list into a ParsedArgs and builds the help text, with no output of its own.
 * Both work from one option table: the parser looks up options that take a value in it, and the
 * help lists its rows. Parsing goes left to right, options first, then a single ID that must end
 * the list; any departure yields the Usage kind. Size names are not checked while parsing, so a
 * caller tests the size with isSizeName afterwards.
 */
#include "args.h"

#include <algorithm>
#include <array>
#include <optional>

namespace vellix {

namespace {

struct OptionSpec {
  char shortName;
  std::string_view longName;
  std::string_view valueName;  // empty for a flag
  // Only shown in the help. A run's defaults come from ParsedArgs, so a change here needs the same
  // change there.
  std::string_view defaultValue;
  std::string_view help;
};

// Declaration order is listing order. The version flag is listed but only ever
// recognised as the first argument, so the synopsis loop below skips it.
constexpr std::array<OptionSpec, 3> kOptions{{
    {'v', "version", "", "", "Show the version and exit"},
    {'o', "out-dir", "PATH", ".", "save pdf in PATH"},
    {'s', "size", "SIZE", kDefaultSize, "Size of the downloaded images. One of "},
}};

constexpr std::string_view kCommandName = "vellix";
constexpr std::string_view kSynopsis = "[-o=<PATH>] [-s=<SIZE>] ID";
constexpr std::string_view kIdName = "ID";
constexpr std::string_view kIdHelp =
    "ID of the book to download. Copy the last two url parts on the overview page to get it "
    "(for example bbb/0003).";

bool startsWithDash(std::string_view s) {
  return !s.empty() && s.front() == '-';
}

// Flags are passed over, so a version flag after the first argument finds no option and ends in
// Usage.
const OptionSpec* valueOptionByShort(char c) {
  for (const auto& o : kOptions)
    if (!o.valueName.empty() && o.shortName == c) return &o;
  return nullptr;
}

const OptionSpec* valueOptionByLong(std::string_view name) {
  for (const auto& o : kOptions)
    if (!o.valueName.empty() && o.longName == name) return &o;
  return nullptr;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string sizeNamesText() {
  std::string text;
  for (std::string_view name : kSizeNames) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

bool isSizeName(std::string_view size) {
  return std::find(kSizeNames.begin(), kSizeNames.end(), size) != kSizeNames.end();
}

ParsedArgs parseArgs(const std::vector<std::string>& args) {
  ParsedArgs result;
  // Returned on every refusal in place of result, whose fields may already be filled, so a Usage
  // answer keeps its defaults.
  const ParsedArgs usage;  // kind Usage
  if (args.empty()) return usage;
  if (args[0] == "-v" || args[0] == "--version") {
    result.kind = ParsedArgs::Kind::Version;
    return result;
  }
  if (args[0] == "-h" || args[0] == "--help") {
    result.kind = ParsedArgs::Kind::Help;
    return result;
  }

  bool seenOut = false;
  bool seenSize = false;
  std::size_t i = 0;
  const std::size_t n = args.size();
  std::optional<std::string> id;

  while (i < n) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 >= n) return usage;
      id = args[i + 1];
      i += 2;
      break;
    }
    // A lone dash counts as the ID, not as an option.
    if (!startsWithDash(a) || a.size() == 1) {
      id = a;
      ++i;
      break;
    }

    const OptionSpec* opt = nullptr;
    std::optional<std::string> value;  // set when given inside this argument
    bool afterEquals = false;
    if (a.compare(0, 2, "--") == 0) {
      const std::size_t eq = a.find('=');
      // For --size=large the equals sign is at 6, so the name is the 4 characters from 2 on, size,
      // and the value is large.
      opt = valueOptionByLong(std::string_view(a).substr(2, eq == a.npos ? a.npos : eq - 2));
      if (eq != a.npos) {
        value = a.substr(eq + 1);
        afterEquals = true;
      }
    } else {
      opt = valueOptionByShort(a[1]);
      afterEquals = a.size() > 2 && a[2] == '=';
      // Takes both -o=books and -obooks as books; a bare -o leaves value unset, so the next
      // argument is used.
      if (a.size() > 2) value = a.substr(afterEquals ? 3 : 2);
    }
    if (opt == nullptr) return usage;

    if (value) {
      // "-o=" and "--size=" name an explicitly empty value, which is refused.
      if (afterEquals && value->empty()) return usage;
      ++i;
    } else {
      // A value of its own argument may not look like an option.
      if (i + 1 >= n || startsWithDash(args[i + 1])) return usage;
      value = args[i + 1];
      i += 2;
    }

    // Anything but o is taken to be size, so a third option with a value needs its own case here
    // and in the assignment below.
    bool& seen = opt->shortName == 'o' ? seenOut : seenSize;
    if (seen) return usage;
    seen = true;
    (opt->shortName == 'o' ? result.outDir : result.size) = std::move(*value);
  }

  // With -s large ID extra, i stops at 3 of 4 arguments, so the trailing one is refused.
  if (!id || i != n) return usage;
  result.id = std::move(*id);
  result.kind = ParsedArgs::Kind::Run;
  return result;
}

std::string helpText(std::string_view baseUrl) {
  struct Row {
    std::string first;
    std::string description;
  };
  std::vector<Row> argumentRows{{"  " + std::string(kIdName), std::string(kIdHelp)}};
  std::vector<Row> optionRows;
  for (const auto& o : kOptions) {
    std::string first = "  -";
    first += o.shortName;
    first += ", --";
    first += o.longName;
    std::string description(o.help);
    if (o.valueName == "SIZE") description += sizeNamesText() + ".";
    if (!o.valueName.empty() && !o.defaultValue.empty())
      description += " (default " + quoted(o.defaultValue) + ")";
    optionRows.push_back({std::move(first), std::move(description)});
  }

  std::size_t width = 0;
  for (const auto* rows : {&argumentRows, &optionRows})
    for (const auto& r : *rows) width = std::max(width, r.first.size());
  // The longest option cell is 15 characters, so descriptions start after 18; the 3 added keep a
  // gap after the longest cell.
  width = std::max<std::size_t>(width + 3, 15);

  auto pad = [width](std::string s) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
  };

  std::string out = "\nUsage: ";
  out += kCommandName;
  out += ' ';
  out += kSynopsis;
  out += "\n\nDownload books from ";
  out += baseUrl;
  out += '\n';
  auto section = [&](std::string_view title, const std::vector<Row>& rows) {
    out += pad("") + "\n";
    out += pad(std::string(title)) + "\n";
    for (const auto& r : rows) out += pad(r.first) + r.description + "\n";
  };
  section("Arguments:", argumentRows);
  section("Options:", optionRows);
  return out;
}

}  // namespace vellix
