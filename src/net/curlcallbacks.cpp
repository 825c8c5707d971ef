#include "net/curlcallbacks.h"

#include <cstdlib>
#include <string_view>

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
  if (!t.req.filePath.empty()) return takePageBytes(t, data, len);
  if (t.req.bodyLimit != 0 && a.body.size() + len > t.req.bodyLimit) {
    a.abort = Abort::BodyLimit;
    a.abortCause = "body exceeds " + std::to_string(t.req.bodyLimit) + " bytes";
    return false;
  }
  a.body.append(data, len);
  return true;
}

}  // namespace

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Attempt& a = t->at;
  std::size_t len = size * count;
  const Clock::time_point now = Clock::now();
  a.lastByte = now;
  a.headerBytes += len;
  countReceived(*t, len);
  if (a.headerBytes > kMaxHeaderBytes) {
    a.abort = Abort::HeaderLimit;
    a.abortCause =
        "server response headers exceeded " + std::to_string(kMaxHeaderBytes) + " bytes";
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (a.status >= 200) a.headersDone = true;  // not the end of a 1xx answer
    return len;
  }
  if (line.substr(0, 5) == "HTTP/") {
    if (!a.answered && t->pacer) t->pacer->roundTrip(now - a.sentAt);
    if (!a.answered && t->answersByPort) ++(*t->answersByPort)[a.localPort];
    a.answered = true;
    a.headersDone = false;
    // A new answer (a 1xx answer is followed by the real one).
    auto sp = line.find(' ');
    std::string_view version = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    a.status = std::atol(std::string(rest.substr(0, 3)).c_str());
    bool h2 = version.substr(0, 7) != "HTTP/1." && version != "HTTP/1";
    if (!h2 && t->ledger && !a.connection.empty()) t->ledger->answeredHttp1(a.connection);
    if (h2) {
      std::string_view reason = reasonPhrase(static_cast<int>(a.status));
      a.statusText = std::to_string(a.status);
      if (!reason.empty()) {
        a.statusText += ' ';
        a.statusText += reason;
      }
    } else {
      a.statusText = std::string(rest);
    }
    a.location.clear();
    a.hasLocation = false;
    a.decoder.reset();
    a.chunked = false;
    a.retryAfter.clear();
    a.etag.clear();
    a.lastModified.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (equalsIgnoreCase(name, "location")) {
    a.location = std::string(value);
    a.hasLocation = !value.empty();
  } else if (equalsIgnoreCase(name, "retry-after")) {
    a.retryAfter = std::string(value);
  } else if (a.status == 200 && t->pacer && t->kind == HostQueue::Kind::Image &&
             equalsIgnoreCase(name, "content-length")) {
    t->pacer->sized(t->id, std::atoll(std::string(value).c_str()));
  } else if (equalsIgnoreCase(name, "content-encoding") && a.status == 200) {
    bool unsupported = false;
    if (auto coding = BodyDecoder::codingOf(value, unsupported)) {
      a.decoder = std::make_unique<BodyDecoder>(*coding);
    } else if (unsupported) {
      a.abort = Abort::Encoding;
      a.abortCause = "unsupported content encoding \"" + std::string(value) + "\"";
      return 0;
    }
  } else if (equalsIgnoreCase(name, "transfer-encoding")) {
    a.chunked = asciiLower(value).find("chunked") != std::string::npos;
  } else if (equalsIgnoreCase(name, "etag")) {
    a.etag = std::string(value);
  } else if (equalsIgnoreCase(name, "last-modified")) {
    a.lastModified = std::string(value);
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Attempt& a = t->at;
  std::size_t len = size * count;
  a.lastByte = Clock::now();
  countReceived(*t, len);
  if (a.status != 200) return len;  // only a 200 body is kept
  if (t->pacer && t->kind == HostQueue::Kind::Image) t->pacer->received(t->id, len, a.lastByte);
  if (a.decoder) {
    const bool taken = a.decoder->feed(
        data, len, [t](const char* d, std::size_t n) { return takeBody(*t, d, n); });
    if (!taken) {
      if (a.abort == Abort::None) {
        a.abort = Abort::Encoding;
        a.abortCause = a.decoder->error();
      }
      return 0;
    }
  } else if (!takeBody(*t, data, len)) {
    return 0;
  }
  if (t->progress) t->progress->bytesReceived(len);
  return len;
}

void checkWholeBody(Transfer& t, bool endedWhole) {
  Attempt& a = t.at;
  if (endedWhole && a.status == 200 && a.decoder && !a.decoder->ended() &&
      a.abort == Abort::None) {
    a.abort = Abort::Cut;
    a.abortCause = "unexpected EOF";
  }
}

int onPrereq(void* user, char* connPrimaryIp, char* connLocalIp, int primaryPort,
             int localPort) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ledger) {
    std::string conn = connectionKey(connLocalIp, localPort, connPrimaryIp, primaryPort);
    if (!t->ledger->admit(conn, t->id, t->at.http1Only)) {
      t->at.abort = Abort::Crossing;
      t->at.abortCause = "connection busy with another request";
      return CURL_PREREQFUNC_ABORT;
    }
    t->at.connection = std::move(conn);
  }
  t->at.requestSent = true;
  t->at.localPort = localPort;
  t->at.lastByte = Clock::now();
  t->at.sentAt = t->at.lastByte;
  return CURL_PREREQFUNC_OK;
}

}  // namespace vellix
