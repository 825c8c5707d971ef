#include "base/pathjoin.h"

#include <cstdlib>
#include <vector>

namespace vellix {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';

  // Each kept element is a view into `path`; ".." that cannot cancel a preceding
  // name is kept only for relative paths.
  std::vector<std::string_view> kept;
  std::size_t dotdots = 0;  // leading ".." elements in `kept` that nothing can cancel
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (kept.size() > dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    kept.push_back(elem);
  }

  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k) out.push_back('/');
    out.append(kept[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string slashJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  return cleanPath(joined);
}

std::string tempLocation() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? tmp : "/tmp";
}

}  // namespace vellix
