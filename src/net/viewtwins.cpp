#include "net/viewtwins.h"

namespace vellix {

std::optional<Clock::time_point> ViewTwins::dueAt(const Transfer& t) const {
  if (t.kind != HostQueue::Kind::PageView || t.isHedge || t.twin != 0 || t.orphan) return {};
  if (!t.at.live || !t.at.requestSent) return {};
  auto h = hedges_.find(t.hostKey);
  if (h == hedges_.end() || !h->second.mayHedge()) return {};
  std::optional<Clock::duration> after = h->second.after();
  if (!after) return {};
  return t.at.sentAt + *after;
}

std::vector<Transfer*> ViewTwins::due(const Transfers& transfers, Clock::time_point now) const {
  std::vector<Transfer*> out;
  for (const auto& [id, t] : transfers) {
    if (std::optional<Clock::time_point> at = dueAt(*t); at && now > *at) out.push_back(t.get());
  }
  return out;
}

std::unique_ptr<Transfer> ViewTwins::twinOf(Transfer& t, HostQueue::Id id, int maxAttempts) {
  hedges_[t.hostKey].hedged();
  auto h = std::make_unique<Transfer>();
  h->id = id;
  h->req = t.req;
  h->req.onDone = nullptr;
  h->kind = HostQueue::Kind::PageView;
  h->isHedge = true;
  h->twin = t.id;
  h->referer = t.referer;
  h->redirects = t.redirects;
  // One attempt: the first request is still out, with its own retries.
  h->attempts = maxAttempts;
  t.twin = h->id;
  return h;
}

void ViewTwins::ended(const Transfer& t, bool delivered, Clock::duration took) {
  // A page view asked for twice says nothing of how long one takes.
  if (delivered && t.kind == HostQueue::Kind::PageView && !t.isHedge && t.twin == 0 && !t.orphan) {
    hedges_[t.hostKey].took(took);
  }
}

bool ViewTwins::heard(Transfer& original, const GetOutcome& o) {
  original.twin = 0;
  return !o.err;
}

bool ViewTwins::letGo(Transfer& t, HostQueue& hosts, Clock::time_point now) {
  t.twin = 0;
  // A request whose answer is under way runs on unheard, so that its connection, which
  // ending an HTTP/1.1 transfer would close, stays for the next page views. (A twin's
  // own connection is closed after it anyway; it runs on all the same, as ending it
  // mid-answer was not shown to be as safe for the connections around it.)
  if (t.at.live && t.at.requestSent) {
    t.orphan = true;
    return false;
  }
  if (t.at.live) {
    hosts.ended(t.hostKey, t.id, t.kind, 0, false, now);
  } else if (!t.waiting) {
    hosts.remove(t.hostKey, t.id);
  }
  return true;
}

}  // namespace vellix
