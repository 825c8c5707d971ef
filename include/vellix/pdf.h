#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellix/error.h"
#include "vellix/logger.h"

namespace vellix {

// A page file as it arrived: its length and SHA-256, taken from its bytes on the way in.
struct PageFile {
  std::string path;
  std::uint64_t length = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::string label;   // what errors call it: "page 3 of 20"
  // The cheap checksum taken beside the digest as its bytes arrived, which the binding
  // checks instead of the digest; without one the binding takes the SHA-256 again.
  std::optional<std::uint64_t> checksum = std::nullopt;
};

// Binds exactly `pages`, in their order, into the PDF `output`, one page each, checking
// every file against its digest as it is copied in; writes each path as a line to
// `paths`, one write per line, as soon as it is opened. A page
// file that is missing, unreadable or no longer what arrived fails the whole PDF, its
// error led by the page's label, and no file is written.
Error BindPages(const std::vector<PageFile>& pages, const std::string& output, Writer& paths);

}  // namespace vellix
