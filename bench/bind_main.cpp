// Binds page files as a download ends, so that the binding step can be measured on its
// own: each page checked, as it is copied into the PDF, against what was taken of its
// bytes on arrival.
//
//   vellix-bind --arrive DIR > LIST   takes each file of DIR (in name order) as if it had
//                                     just arrived: its length, SHA-256 and checksum
//   vellix-bind LIST OUTPUT           binds the files LIST names into OUTPUT (BindPages)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "store/pagearrival.h"
#include "vellix/pdf.h"

namespace {

int arrive(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    vellix::Result<vellix::PageFileCheck> c = vellix::checkPageFile(path);
    if (c.err) {
      std::fprintf(stderr, "%s\n", c.err.message().c_str());
      return 1;
    }
    std::printf("%s\t%llu\t%s\t%llu\n", path.c_str(),
                static_cast<unsigned long long>(c.value.digest.length),
                c.value.digest.sha256.c_str(),
                static_cast<unsigned long long>(c.value.digest.checksum.value_or(0)));
  }
  return 0;
}

int bind(const std::string& list, const std::string& output) {
  std::ifstream in(list);
  std::vector<vellix::PageFile> pages;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    vellix::PageFile page;
    std::uint64_t checksum = 0;
    std::getline(fields, page.path, '\t');
    fields >> page.length >> page.sha256 >> checksum;
    page.checksum = checksum;
    page.label = "page " + std::to_string(pages.size() + 1);
    pages.push_back(std::move(page));
  }
  vellix::Error err = vellix::BindPages(pages, output, *vellix::fdWriter(STDOUT_FILENO));
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--arrive") return arrive(argv[2]);
  if (argc == 3) return bind(argv[1], argv[2]);
  std::fprintf(stderr, "usage: vellix-bind --arrive DIR > LIST | vellix-bind LIST OUTPUT\n");
  return 2;
}
