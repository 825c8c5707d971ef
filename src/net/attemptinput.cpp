/*
 * Feeds what arrives for a running attempt into its Attempt, while the pacer, ledger and counters
 * are told along the way. Header lines go to beginAnswer or takeField, which settle the status and
 * the decoder; takeBodyBytes relies on both to choose whether and how a body is kept. Once the
 * transport has ended, checkWholeBody compares its verdict with the decoder's.
 */
#include "net/attemptinput.h"

#include <cstdlib>
#include <string>

#include "base/ascii.h"
#include "net/pagesink.h"
#include "net/transfer.h"
#include "net/transferfailure.h"

namespace vellix {
namespace {

// For the stall rule: what the attempt, and its host in all, received.
void countReceived(Transfer& t, std::size_t len) {
  t.at.received += len;
  if (t.hostReceived) *t.hostReceived += len;
}

// Takes decoded bytes of the 200 body: into memory, or the page file's sink.
bool takeBody(Transfer& t, const char* data, std::size_t len) {
  Attempt& a = t.at;
  // A page file takes this way out before the limit below, so bodyLimit bounds only bodies held in
  // memory.
  if (!t.req.filePath.empty()) return takePageBytes(t, data, len);
  // The limit counts decoded bytes and is tested before appending: with a limit of 10 and 8 bytes
  // held, 3 more make 11 and stop the attempt, leaving the 8 in place. A limit of 0 means none.
  if (t.req.bodyLimit != 0 && a.body.size() + len > t.req.bodyLimit) {
    return a.stop(Abort::BodyLimit, "body exceeds " + std::to_string(t.req.bodyLimit) + " bytes");
  }
  a.body.append(data, len);
  return true;
}

// "404 Not Found": over HTTP/1.x the status line after its version, over HTTP/2 the code
// and its standard reason phrase.
std::string statusTextOf(bool h2, long status, std::string_view rest) {
  if (!h2) return std::string(rest);
  std::string text = std::to_string(status);
  std::string_view reason = reasonPhrase(static_cast<int>(status));
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

// A status line: a new answer begins (a 1xx answer is followed by the real one).
void beginAnswer(Transfer& t, std::string_view line, Clock::time_point now) {
  Attempt& a = t.at;
  // Both lines must run before `answered` is set: a 103 followed by a 200 then gives one round
  // trip and one answer on the port, not two.
  if (!a.answered && t.pacer) t.pacer->roundTrip(now - a.sentAt);
  if (!a.answered && t.answersByPort) ++(*t.answersByPort)[a.localPort];
  a.answered = true;
  a.headersDone = false;
  auto sp = line.find(' ');
  std::string_view version = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // "HTTP/1.1 404 Not Found" leaves "404 Not Found" in `rest`, and its first three characters give
  // 404. A line without a code gives status 0.
  a.status = std::atol(std::string(rest.substr(0, 3)).c_str());
  const bool h2 = version.substr(0, 7) != "HTTP/1." && version != "HTTP/1";
  if (!h2 && t.ledger && !a.connection.empty()) t.ledger->answeredHttp1(a.connection);
  a.statusText = statusTextOf(h2, a.status, rest);
  // Fields of an earlier answer in the same attempt must not leak into this one; a decoder left
  // over, for instance, would be fed a body that is not encoded.
  a.location.clear();
  a.hasLocation = false;
  a.decoder.reset();
  a.chunked = false;
  a.retryAfter.clear();
  a.etag.clear();
  a.lastModified.clear();
}

// The fields of a 200 answer's body: its length for the pacer, its coding.
bool takeBodyField(Transfer& t, std::string_view name, std::string_view value) {
  Attempt& a = t.at;
  if (t.pacer && t.kind == HostQueue::Kind::Image && equalsIgnoreCase(name, "content-length")) {
    t.pacer->sized(t.id, std::atoll(std::string(value).c_str()));
  } else if (equalsIgnoreCase(name, "content-encoding")) {
    bool unsupported = false;
    if (auto coding = BodyDecoder::codingOf(value, unsupported)) {
      a.decoder = std::make_unique<BodyDecoder>(*coding);
    } else if (unsupported) {
      return a.stop(Abort::Encoding, "unsupported content encoding \"" + std::string(value) + "\"");
    }
  }
  return true;
}

// The fields named here are kept for whatever status came, since redirects and refusals need them
// too; only the rest depend on a 200. Names compare without regard to case.
bool takeField(Transfer& t, std::string_view name, std::string_view value) {
  Attempt& a = t.at;
  if (equalsIgnoreCase(name, "location")) {
    a.location = std::string(value);
    a.hasLocation = !value.empty();
  } else if (equalsIgnoreCase(name, "retry-after")) {
    a.retryAfter = std::string(value);
  } else if (equalsIgnoreCase(name, "transfer-encoding")) {
    a.chunked = asciiLower(value).find("chunked") != std::string::npos;
  } else if (equalsIgnoreCase(name, "etag")) {
    a.etag = std::string(value);
  } else if (equalsIgnoreCase(name, "last-modified")) {
    a.lastModified = std::string(value);
  } else if (a.status == 200) {
    return takeBodyField(t, name, value);
  }
  return true;
}

}  // namespace

void inputStarts(Attempt& a, Clock::time_point now) {
  a.sentAt = now;
  a.lastByte = now;
}

bool requestGoesOut(Transfer& t, const SentOn& on, Clock::time_point now) {
  Attempt& a = t.at;
  if (t.ledger) {
    std::string conn =
        connectionKey(on.localIp.c_str(), on.localPort, on.peerIp.c_str(), on.peerPort);
    // Asked before anything is marked as sent, so an attempt the ledger turns away keeps
    // requestSent false and claims no connection.
    if (!t.ledger->admit(conn, t.id, a.http1Only)) {
      return a.stop(Abort::Crossing, "connection busy with another request");
    }
    a.connection = std::move(conn);
  }
  a.requestSent = true;
  a.localPort = on.localPort;
  a.lastByte = now;
  // Restarts the round-trip clock that inputStarts set, so that the time spent connecting is not
  // measured as the server's.
  a.sentAt = now;
  return true;
}

bool takeHeaderLine(Transfer& t, std::string_view line, Clock::time_point now) {
  Attempt& a = t.at;
  a.lastByte = now;
  // The sum grows over the whole attempt and is not reset by beginAnswer, so endless 1xx answers
  // reach the limit as well.
  a.headerBytes += line.size();
  countReceived(t, line.size());
  if (a.headerBytes > kMaxHeaderBytes) {
    return a.stop(Abort::HeaderLimit,
                "server response headers exceeded " + std::to_string(kMaxHeaderBytes) + " bytes");
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (a.status >= 200) a.headersDone = true;  // not the end of a 1xx answer
    return true;
  }
  // Tested before the search for a colon, because a status line need not hold one and would be
  // dropped there.
  if (line.substr(0, 5) == "HTTP/") {
    beginAnswer(t, line, now);
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  return takeField(t, line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
}

bool takeBodyBytes(Transfer& t, std::string_view bytes, Clock::time_point now) {
  Attempt& a = t.at;
  const std::size_t len = bytes.size();
  a.lastByte = now;
  countReceived(t, len);
  // Other bodies still count as received above, so a long error page does not look like silence.
  if (a.status != 200) return true;  // only a 200 body is kept
  if (t.pacer && t.kind == HostQueue::Kind::Image) t.pacer->received(t.id, len, a.lastByte);
  if (a.decoder) {
    const bool taken = a.decoder->feed(bytes.data(), len, [&t](const char* d, std::size_t n) {
      return takeBody(t, d, n);
    });
    if (!taken) {
      // An abort already set comes from the sink, such as a crossed body limit, and keeps its
      // cause; only a failure of the decoder itself is recorded here.
      if (a.abort == Abort::None) a.stop(Abort::Encoding, a.decoder->error());
      return false;
    }
  } else if (!takeBody(t, bytes.data(), len)) {
    return false;
  }
  // Counts the bytes as they came, before decoding, and only once they were taken.
  if (t.progress) t.progress->bytesReceived(len);
  return true;
}

void checkWholeBody(Transfer& t, bool endedWhole) {
  Attempt& a = t.at;
  // An abort already recorded is the earlier cause and is not overwritten.
  if (endedWhole && a.status == 200 && a.decoder && !a.decoder->ended() &&
      a.abort == Abort::None) {
    a.stop(Abort::Cut, "unexpected EOF");
  }
}

}  // namespace vellix
