#include "pdf/sameimages.h"

#include <cstddef>
#include <map>
#include <utility>

namespace vellix {
namespace {

// Page numbers, ascending, as words: "3", "3 and 4", "3, 4 and 9", "3 to 9 and 12".
std::string numberList(const std::vector<std::size_t>& numbers) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (j - i >= 2) {
      parts.push_back(std::to_string(numbers[i]) + " to " + std::to_string(numbers[j]));
    } else {
      for (std::size_t k = i; k <= j; ++k) parts.push_back(std::to_string(numbers[k]));
    }
    i = j + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> sameImageLines(const std::vector<PageFile>& pages) {
  std::map<std::string, std::vector<std::size_t>> byImage;  // by digest
  for (std::size_t i = 0; i < pages.size(); ++i) byImage[pages[i].sha256].push_back(i + 1);
  std::map<std::size_t, std::string> lines;  // by the set's first page: the book's order
  for (const auto& [image, numbers] : byImage) {
    if (numbers.size() < 2) continue;
    lines[numbers.front()] = "pages " + numberList(numbers) + " have the same image";
  }
  std::vector<std::string> out;
  for (auto& [first, line] : lines) out.push_back(std::move(line));
  return out;
}

}  // namespace vellix
