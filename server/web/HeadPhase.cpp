#include "server/web/HeadPhase.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/DXLogger.h"
#include "common/PlatformNet.h"
#include "server/web/ConnectionIo.h"
#include "server/web/Exchange.h"
#include "server/web/HttpAnswer.h"
#include "server/web/HttpFraming.h"
#include "server/web/Routes.h"
#include "server/web/Web.h"

namespace tarvo::server {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

class Logger : public TLevelLogger {};

// The listening socket's tag in the poller; connections count from 1.
constexpr uint64_t kListenTag = 0;
// Connections taken from the listening socket per wake-up, and bytes read
// from one connection per wake-up: nobody waits long behind a busy one.
constexpr int kAcceptsPerRound = 64;
constexpr int kReadsPerRound = 4;
constexpr size_t kReadBuffer = 16 * 1024;
// How often deadlines are looked at when nothing else wakes the thread.
constexpr Ms kTick{100};
// After an answer of its own the head phase drops what the client still
// sends for this long (or this many bytes), so that closing does not reset
// the connection before the client read the answer.
constexpr Ms kLingerTime{2000};
constexpr size_t kLingerBytes = size_t(16) << 20;

// One connection the head phase holds.
struct TPending {
  enum class Stage { Head, Answer, Linger };

  TPending(TListener& l, std::unique_ptr<TConnectionIo> c, const THttpLimits& limits)
      : listener(l), io(std::move(c)), parser(limits) {}
  ~TPending() {
    InHead(false);
    if (status != 0) listener.context.Metrics.CountRequest(route, status, Clock::now() - since);
    if (io) {
      const std::string peer = io->PeerAddress();
      io.reset();
      listener.CloseConnection(peer);
    }
  }
  // Counts the connection in the "in head" gauge while it is there.
  void InHead(bool in) {
    if (in && !inHeadGauge && listener.context.Metrics.CountingOn.load(std::memory_order_relaxed)) {
      listener.context.Metrics.ConnectionsInHead.Add(1);
      inHeadGauge = true;
    } else if (!in && inHeadGauge) {
      listener.context.Metrics.ConnectionsInHead.Add(-1);
      inHeadGauge = false;
    }
  }

  TListener& listener;
  std::unique_ptr<TConnectionIo> io;  // empty once handed to a worker
  THeadParser parser;
  Stage stage = Stage::Head;
  uint64_t tag = 0;
  Clock::time_point deadline;
  std::list<uint64_t>::iterator order;  // in heads_ while in the head stage
  bool inHeadGauge = false;
  int watching = -1;  // what the poller watches the socket for: -1 nothing yet, 0 reading, 1 writing
  // An answer of the head phase's own, and what was dropped after it.
  std::string out;
  size_t outAt = 0;
  size_t dropped = 0;
  // What is counted when the connection ends (status 0: no answer).
  size_t route = TServerMetrics::kUnmatchedRoute;
  int status = 0;
  Clock::time_point since = Clock::now();
};

THttpLimits FramingLimits(const TListenerLimits& l) {
  THttpLimits h;
  h.MaxFieldBytes = l.MaxFieldBytes;
  h.MaxHeadBytes = l.MaxHeadBytes;
  return h;
}

}  // namespace

struct THeadPhase::Impl {
  Impl(TListener& l, int fd) : listener(l), listenFd(fd), framing(FramingLimits(l.limits)), buffer(kReadBuffer) {}

  void Run() {
    if (!poller.Watch(listenFd, kListenTag, false)) {
      Logger().LogError("HTTP-Server-Exception: the listening socket cannot be watched");
      return;
    }
    std::vector<TSocketPoller::TReady> ready;
    Clock::time_point nextSweep = Clock::now() + kTick;
    while (!stop.load()) {
      Ms wait = kTick;
      if (!heads.empty()) {
        const auto untilFirst = std::chrono::ceil<Ms>(conns.at(heads.front())->deadline - Clock::now());
        wait = std::clamp(untilFirst, Ms(0), kTick);
      }
      poller.Wait(wait, ready);
      for (const TSocketPoller::TReady& r : ready) {
        if (r.Tag == kListenTag) {
          Accept();
          continue;
        }
        const auto it = conns.find(r.Tag);
        if (it != conns.end()) Handle(*it->second);
      }
      const Clock::time_point now = Clock::now();
      if (acceptAgainAt && now >= *acceptAgainAt) {
        acceptAgainAt.reset();
        if (poller.Watch(listenFd, kListenTag, false)) Accept();
      }
      ExpireHeads(now);
      if (now >= nextSweep) {
        ExpireAnswers(now);
        nextSweep = now + kTick;
      }
    }
    poller.Forget(listenFd);
    heads.clear();
    others.clear();
    conns.clear();
  }

  void Accept() {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      std::string peer;
      const int fd = AcceptWithoutWaiting(listenFd, peer);
      if (fd == kNoDescriptors) {
        // The waiting connection keeps the listening socket readable: make
        // room by letting the oldest head go, or, with none, stop watching
        // for new connections for a moment instead of spinning.
        if (!heads.empty()) {
          listener.Refuse(TRefusal::Timeout);
          Close(*conns.at(heads.front()));
          continue;
        }
        if (!descriptorsShort) Logger().LogError("HTTP-Server-Exception: no descriptor left to accept a connection");
        descriptorsShort = true;
        poller.Forget(listenFd);
        acceptAgainAt = Clock::now() + kTick;
        return;
      }
      if (fd < 0) return;
      descriptorsShort = false;
      auto p = std::make_unique<TPending>(listener, listener.makeConnection(fd, std::move(peer)), framing);
      p->tag = nextTag++;
      TPending& c = *p;
      conns.emplace(c.tag, std::move(p));
      try {
        c.io->Socket().setNoDelay(true);
      } catch (const Poco::Exception&) {
      }
      if (listener.OpenConnection(c.io->PeerAddress())) {
        listener.refusedPeers.fetch_add(1);
        listener.Refuse(TRefusal::PeerLimit);
        others.push_back(c.tag);
        StartAnswer(c, RefusalAnswer(EPeerLimit()), 503);
        continue;
      }
      // At the bound the slowest head, the one sending longest, gives way.
      while (!heads.empty() && static_cast<int>(heads.size()) >= listener.limits.MaxHeadConnections) {
        listener.Refuse(TRefusal::Timeout);
        Close(*conns.at(heads.front()));
      }
      c.deadline = Clock::now() + listener.limits.HeadTimeout;
      c.order = heads.insert(heads.end(), c.tag);
      c.InHead(true);
      if (!WatchFor(c, false)) {
        Close(c);
        continue;
      }
      // A client usually sends its head right after connecting: what is
      // there already is read now, without another round through the
      // poller.
      ReadHead(c);
    }
  }

  void Handle(TPending& c) {
    switch (c.stage) {
      case TPending::Stage::Head:
        ReadHead(c);
        break;
      case TPending::Stage::Answer:
        WriteAnswer(c);
        break;
      case TPending::Stage::Linger:
        Drain(c);
        break;
    }
  }

  void ReadHead(TPending& c) {
    for (int round = 0; round < kReadsPerRound; ++round) {
      const long n = c.io->Read(buffer.data(), buffer.size());
      if (n == kWouldBlock) {
        if (!WatchFor(c, c.io->WantsWrite())) Close(c);
        return;
      }
      if (n <= 0) {
        if (c.parser.Started())
          Logger().LogError(n == 0 ? "HTTP-Server-Exception: connection closed within the request head"
                                   : "HTTP-Server-Exception: connection reset within the request head");
        Close(c);
        return;
      }
      try {
        const size_t taken = c.parser.Feed(buffer.data(), static_cast<size_t>(n));
        if (c.parser.Done()) {
          Judge(c, std::string(buffer.data() + taken, static_cast<size_t>(n) - taken));
          return;
        }
      } catch (const ERefused& e) {
        LeaveHeads(c);
        listener.Refuse(e.Refusal());
        StartAnswer(c, RefusalAnswer(e), e.Status());
        return;
      }
    }
  }

  // A complete head: refused here, or handed to a worker.
  void Judge(TPending& c, std::string rest) {
    LeaveHeads(c);
    c.since = Clock::now();
    TRequestHead head = c.parser.TakeHead();
    const TRoute* route = FindRoute(head.Method, head.PathInfo);
    if (route) c.route = RouteIndex(*route);
    // The credentials come from the headers alone: a refused request is
    // answered before a single body byte is read.
    if (TWebModul::NeedsCredentials(head.Method, head.PathInfo) &&
        !TWebModul::CheckCredentials(head.Header("Authorization"))) {
      listener.Refuse(TRefusal::Unauthorized);
      TWebResponse response;
      TWebModul::AnswerRefusedCredentials(response);
      StartAnswer(c, WholeAnswer(response, false), response.StatusCode);
      return;
    }
    const bool streamed = route && route->StreamedBody;
    const TListenerLimits& limits = listener.limits;
    const int64_t limit = streamed ? limits.MaxStreamBodyBytes : static_cast<int64_t>(limits.MaxBodyBytes);
    if (head.ContentLength > limit) {
      listener.Refuse(TRefusal::TooLarge);
      StartAnswer(c, RefusalAnswer(ETooLarge()), 413);
      return;
    }
    if (!listener.workers.CanTake()) {
      listener.Refuse(TRefusal::Busy);
      StartAnswer(c, RefusalAnswer(EBusy()), 503);
      return;
    }
    poller.Forget(c.io->Fd());
    THandOver handOver{std::move(c.io), std::move(head), std::move(rest), route, streamed, c.since};
    c.route = TServerMetrics::kUnmatchedRoute;  // counted by the exchange
    others.remove(c.tag);
    conns.erase(c.tag);
    auto exchange = std::make_shared<TExchange>(listener, std::move(handOver));
    std::function<void()> task = [exchange] { exchange->Run(); };
    if (!listener.workers.Submit(task)) Logger().LogError("HTTP-Server-Exception: no worker took the request");
  }

  void LeaveHeads(TPending& c) {
    if (c.stage != TPending::Stage::Head) return;
    heads.erase(c.order);
    c.InHead(false);
    others.push_back(c.tag);
    c.stage = TPending::Stage::Answer;
  }

  // Writes `answer` without waiting, then drains and closes.
  void StartAnswer(TPending& c, std::string answer, int status) {
    c.stage = TPending::Stage::Answer;
    c.status = status;
    c.out = std::move(answer);
    c.outAt = 0;
    c.deadline = Clock::now() + listener.limits.WriteTimeout;
    WriteAnswer(c);
  }

  void WriteAnswer(TPending& c) {
    while (c.outAt < c.out.size()) {
      const long n = c.io->Write(c.out.data() + c.outAt, c.out.size() - c.outAt);
      if (n > 0) {
        c.outAt += static_cast<size_t>(n);
      } else if (n == kWouldBlock) {
        if (!WatchFor(c, c.io->WantsWrite())) Close(c);
        return;
      } else {
        Close(c);
        return;
      }
    }
    std::string().swap(c.out);
    c.io->ShutdownSend();
    c.stage = TPending::Stage::Linger;
    c.deadline = Clock::now() + kLingerTime;
    if (!WatchFor(c, false)) Close(c);
  }

  // Watches the connection's socket for writing (or reading); asks the
  // system only when that changes.
  bool WatchFor(TPending& c, bool write) {
    if (c.watching == (write ? 1 : 0)) return true;
    c.watching = write ? 1 : 0;
    return poller.Watch(c.io->Fd(), c.tag, write);
  }

  void Drain(TPending& c) {
    for (int round = 0; round < kReadsPerRound; ++round) {
      const long n = c.io->Read(buffer.data(), buffer.size());
      if (n == kWouldBlock) {
        if (!WatchFor(c, c.io->WantsWrite())) Close(c);
        return;
      }
      if (n <= 0) break;
      c.dropped += static_cast<size_t>(n);
      if (c.dropped >= kLingerBytes) break;
    }
    Close(c);
  }

  // Heads not complete by their deadline get 408.
  void ExpireHeads(Clock::time_point now) {
    while (!heads.empty()) {
      TPending& c = *conns.at(heads.front());
      if (c.deadline > now) return;
      LeaveHeads(c);
      listener.Refuse(TRefusal::Timeout);
      // A client that has not finished its TLS handshake cannot read an
      // answer: it is closed at once.
      if (!c.io->CanAnswer()) {
        Close(c);
        continue;
      }
      StartAnswer(c, RefusalAnswer(ETimedOut()), 408);
    }
  }

  void ExpireAnswers(Clock::time_point now) {
    std::vector<uint64_t> late;
    for (uint64_t tag : others)
      if (conns.at(tag)->deadline <= now) late.push_back(tag);
    for (uint64_t tag : late) Close(*conns.at(tag));
  }

  void Close(TPending& c) {
    if (c.io) poller.Forget(c.io->Fd());
    if (c.stage == TPending::Stage::Head)
      heads.erase(c.order);
    else
      others.remove(c.tag);
    conns.erase(c.tag);
  }

  TListener& listener;
  const int listenFd;
  const THttpLimits framing;
  TSocketPoller poller;
  std::atomic<bool> stop{false};
  std::unordered_map<uint64_t, std::unique_ptr<TPending>> conns;
  std::list<uint64_t> heads;   // in the head stage, oldest first
  std::list<uint64_t> others;  // answering or draining
  uint64_t nextTag = kListenTag + 1;
  // Set while new connections are not taken for want of descriptors.
  std::optional<Clock::time_point> acceptAgainAt;
  bool descriptorsShort = false;
  std::vector<char> buffer;
};

THeadPhase::THeadPhase(TListener& listener, int listenFd) : impl_(std::make_unique<Impl>(listener, listenFd)) {}

THeadPhase::~THeadPhase() { Stop(); }

void THeadPhase::Start() {
  if (thread_.joinable()) return;
  impl_->stop = false;
  thread_ = std::thread([this] { impl_->Run(); });
}

void THeadPhase::Stop() {
  if (!thread_.joinable()) return;
  impl_->stop = true;
  impl_->poller.Wake();
  thread_.join();
}

}  // namespace tarvo::server
