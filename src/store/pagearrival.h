#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/jpegcheck.h"
#include "base/checksum.h"
#include "base/sha256.h"
#include "store/pagestore.h"
#include "vellix/error.h"

namespace vellix {

// What a page image's bytes say as they arrive: their length and SHA-256, which the
// journal keeps and the binding checks, and whether they hold a whole JPEG. Taken on the
// way in, so that no page file is read back before it is bound.
class PageArrival {
 public:
  void feed(const char* data, std::size_t len);

  // Set as soon as the first bytes show the body can never be a page (a PNG, an error
  // page, a JPEG kind that the binder does not embed, told by its frame header): it is not
  // worth waiting for the rest, nor asking again.
  std::string refusal() const;
  // Set as soon as the bytes are damaged (a JPEG whose structure breaks off).
  std::string damage() const;
  // refusal() says all it ever will: the kind is known and, for a JPEG, its first scan
  // header came (or it broke first). From here on only damage() may still change.
  bool decided() const {
    const ImageFormat kind = jpeg_.kind();
    return kind != ImageFormat::Unknown &&
           (kind != ImageFormat::Jpeg || jpeg_.broken() || jpeg_.scanned());
  }
  // Once the body ended: "" when it holds a whole JPEG, else what is wrong with it.
  std::string problem() const { return jpeg_.problem(); }

  std::uint64_t length() const { return jpeg_.bytes(); }
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string digest() { return sha_.hexDigest(); }
  // The cheap checksum that the binding takes again to know the file is what arrived.
  std::uint64_t checksum() const { return sum_.value(); }

 private:
  Sha256 sha_;
  PageChecksum sum_;
  JpegCheck jpeg_;
};

// A page file's bytes taken as if they arrived now: their length and digest, and what the
// arrival check says of them ("" when they hold a whole JPEG that the binder embeds).
// A page an earlier run left is trusted only on this, since its file and its journal line
// may have been rewritten together.
struct PageFileCheck {
  FileDigest digest;
  std::string problem;
};

// Reads the file at `path` once, from its start, through a fixed buffer; a symbolic link is
// refused.
Result<PageFileCheck> checkPageFile(const std::string& path);
// The same for a page file the page store opened, read from its start; `path` names it in
// a read error.
Result<PageFileCheck> checkPage(PageReader& page, const std::string& path);

}  // namespace vellix
