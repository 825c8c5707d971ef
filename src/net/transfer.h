#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "net/bodydecoder.h"
#include "net/clock.h"
#include "net/connledger.h"
#include "net/hostqueue.h"
#include "net/pagesink.h"
#include "store/pagearrival.h"
#include "store/pagestore.h"
#include "net/request.h"
#include "net/retrypolicy.h"
#include "net/runner.h"
#include "net/stallrule.h"
#include "net/url.h"

namespace vellix {

// Answers that came in over each connection, by the connection's local port: a request
// whose connection had carried an answer met a server closing it after that answer.
using AnswersByPort = std::unordered_map<int, std::uint64_t>;

// The fields of one attempt; a new attempt starts from a fresh one.
struct Attempt {
  // Numbers the client's attempts, so that the end of one is never taken for another's.
  std::uint64_t serial = 0;
  bool live = false;  // the runner runs it
  long status = 0;
  std::string statusText;
  std::string location;
  bool hasLocation = false;
  std::string retryAfter;
  std::string etag, lastModified;  // the answer's validators
  std::size_t headerBytes = 0;
  bool requestSent = false;
  int localPort = 0;  // of its connection, once the request goes out
  std::string connection;  // its connection's ConnectionLedger key, while the request is out
  bool http1Only = false;  // asks for HTTP/1.1 alone (a page view apart or asked again)
  ConnectionChoice connectionChoice = ConnectionChoice::Shared;  // the connection it asks for
  bool pipeWait = false;   // may wait for a connection being opened, to multiplex on it
  bool answered = false;  // a status line came in
  bool headersDone = false;  // the final answer's header lines are all in
  Clock::time_point started{};  // set by freshAttempt
  Clock::time_point sentAt{};
  Clock::time_point lastByte{};
  // When the stall watch first saw the setup's TCP connection stand (HandleFacts::tcpUp).
  std::optional<Clock::time_point> tcpUpSeen;
  Abort abort = Abort::None;
  std::string abortCause;
  // Ends the attempt for `why`, with the cause text a failure reads; false, for the
  // callers that hand it on.
  bool stop(Abort why, std::string cause) {
    abort = why;
    abortCause = std::move(cause);
    return false;
  }
  std::string body;  // a 200 body kept in memory
  // The 200 body's decoder, where it came encoded (libcurl hands the bytes as sent).
  std::unique_ptr<BodyDecoder> decoder;
  bool chunked = false;  // an HTTP/1.1 body sent in chunks: libcurl checks their end
  std::string pending;  // page bytes not written yet
  std::unique_ptr<PageArrival> arrival;  // of a page image's body
  // The page bytes' work (checks, file) handed to the page sink's worker; declared after
  // `arrival`, which it feeds, so that it is gone first.
  std::unique_ptr<PageJob> job;
  std::uint64_t received = 0;  // header and body bytes
  std::chrono::milliseconds window{0};  // the stall window (see stallWindow)
  // Marks of `received` and of its host's total, from the request on.
  std::optional<ByteWindow> flow, hostFlow;
};

// One GET, across its redirect hops and attempts.
struct Transfer {
  HostQueue::Id id = 0;
  GetRequest req;
  HostQueue::Kind kind = HostQueue::Kind::PageView;
  std::string url;  // the current hop
  std::string referer;
  UrlParts parts;
  std::string hostKey;
  std::string proxy;  // "" direct
  std::string proxyHost;
  long proxyPort = 0;
  int redirects = 0;
  int attempts = 1;
  int stalls = 0;  // attempts that stalled
  int setupTimeouts = 0;  // attempts that timed out setting up their connection
  int races = 0;   // retries after meeting a connection the server was closing
  bool waiting = false;  // for a retry timer
  bool spendsAttempt = true;     // the retry it waits for counts as an attempt
  bool inPageOrder = false;      // it waits out a throttle: back into its host's queue in page order
  // The connection its next attempt asks for: one of its own after a race with a closing
  // connection; a new one, which stays for others after it, for a request the crossing
  // guard held back (its connection was only busy, not closing).
  ConnectionChoice nextConnection = ConnectionChoice::Shared;
  // A page view asked for a second time (see ViewHedge) is a transfer of its own; each
  // of the two knows the other by its id while both are out.
  bool isHedge = false;
  HostQueue::Id twin = 0;
  // The other of the two brought the answer: this one runs on, unheard, so that its
  // connection, which ending an HTTP/1.1 transfer would close, stays for the next page
  // views (a second request's own connection is closed after it anyway).
  bool orphan = false;
  Clock::time_point retryAt;
  bool fileDirty = false;  // the page file holds bytes of an earlier attempt
  Progress* progress = nullptr;
  ImagePacer* pacer = nullptr;  // its host's, from its launch on
  std::uint64_t* hostReceived = nullptr;  // bytes of all attempts to its host
  AnswersByPort* answersByPort = nullptr;
  ConnectionLedger* ledger = nullptr;
  Attempt at;
};

// A client's transfers, by id: an id is never given twice, unlike the address of a
// transfer freed.
using Transfers = std::map<HostQueue::Id, std::unique_ptr<Transfer>>;

}  // namespace vellix
