#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellix {

// Decodes an answer's body by its Content-Encoding as the bytes arrive, and tells whether
// the encoded stream came to its own end: a gzip member's end with its trailer (CRC-32
// and length) checked, a zlib stream's with its Adler-32. That end vouches for a body
// whatever the transport said, and its absence is a cut that a matching Content-Length
// or a reset the library took for an end would hide.
class BodyDecoder {
 public:
  enum class Coding { Gzip, Deflate };

  // The coding that `contentEncoding` names; nullopt for identity (no decoding);
  // `unsupported` is set for one this client neither asks for nor decodes ("br",
  // or a chain of two codings).
  static std::optional<Coding> codingOf(std::string_view contentEncoding, bool& unsupported);

  explicit BodyDecoder(Coding coding);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Takes the decoded bytes of one piece of the body.
  using Sink = std::function<bool(const char* data, std::size_t len)>;

  // Decodes `len` more encoded bytes into `sink`; false when the stream is not valid
  // (error() says why) or the sink refused a piece.
  bool feed(const char* data, std::size_t len, const Sink& sink);

  // Whether the stream has come to its end whole. Bytes after a gzip member that do not
  // start another one are ignored, as gzip readers do.
  bool ended() const { return ended_; }
  const std::string& error() const { return error_; }

 private:
  struct Stream;
  Coding coding_;
  std::unique_ptr<Stream> stream_;
  bool ended_ = false;
  bool trailing_ = false;  // past a member's end, in bytes that start no new member
  std::string error_;
};

}  // namespace vellix
