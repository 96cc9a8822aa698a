// The attachments of the web module's requests: a request takes an idle
// attachment to the configured database, or opens a new one, and gives it
// back when it is done, so that a request costs what its statements cost
// instead of an attach and a detach (Firebird's authentication and wire
// encryption, several milliseconds each time).
//
// What the pool guarantees:
// - An attachment comes back only without a transaction and without
//   statements (TIBRDATABASE::Close ends the transaction with its close
//   action and drops the statements first; an attachment whose
//   transaction could not be ended is detached, never given back).
// - An idle attachment is checked with one round trip before it is handed
//   out; a dead one (the database server restarted, the attachment was
//   killed) is dropped and the next one, or a fresh attachment, is taken.
//   Nothing is retried after the request's first statement.
// - Attachments are made to the connection string the request asks for:
//   when it differs from the pool's (DATENBANKPFAD changed), the idle ones
//   are detached, and attachments to the old path that come back are
//   detached too.
// - While running (Start), a housekeeping thread follows DATENBANKPFAD,
//   detaches attachments idle for longer than the idle time down to one,
//   and keeps one attachment open while nothing else is, so the
//   database server keeps the database open between requests (otherwise
//   every isolated request opens and closes the database file, and two
//   attachments opening it at the same moment wait about a second for each
//   other). A lost held attachment is replaced at the next check.
// - A database file replaced by another at the same path is not noticed:
//   the database server itself gives every attachment to that path the
//   file it already has open, as long as any attachment to it exists. Stop
//   closes the pool's attachments, after which the new file is opened.
// - Stop detaches every idle attachment and lets attachments that come back
//   later be detached, so the database can be shut down for maintenance.
// - With Konfiguration().DbPool off, every Acquire attaches and every
//   Release detaches; the housekeeping thread still holds its one
//   attachment, which is never handed out.
//
// The housekeeping is also the server's background check of the database:
// each run that checks an idle attachment (one round trip) or attaches to
// hold one reports the outcome to the check listener, so the health of the
// database is known without an attachment of its own. A run that finds
// every attachment in use (the database evidently answering) and an empty
// DATENBANKPFAD report nothing and a failure respectively.
//
// Every attach waits at most kConnectTimeoutSeconds for the database
// server's host, so neither a request nor Stop waits longer than that for
// a server that never answers.
//
// Threads: Acquire, Release and the figures from any thread; Start and Stop
// from one thread. The pool must outlive every attachment handed out (the
// connections that hold one keep it alive through their shared_ptr).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/DXLogger.h"
#include "common/DatabaseError.h"
#include "common/IBTarvoAttachment.h"
#include "common/IBTarvoAttachmentSource.h"
#include "common/IBTarvoDatabase.h"

namespace tarvo::server {

class TAttachmentPool : public db::IAttachmentSource, public TLevelLogger {
 public:
  static constexpr int kConnectTimeoutSeconds = 5;
  // As many as web modules can be busy at once.
  static constexpr size_t kMaxAttachments = 32;

  struct Options {
    // How long an attachment stays idle before it is detached (the last
    // one stays).
    std::chrono::milliseconds idleTime = std::chrono::seconds(60);
    // Time between two runs of the housekeeping.
    std::chrono::milliseconds interval = std::chrono::seconds(5);
  };

  TAttachmentPool();
  explicit TAttachmentPool(Options options);
  ~TAttachmentPool() override;  // stops
  TAttachmentPool(const TAttachmentPool&) = delete;
  TAttachmentPool& operator=(const TAttachmentPool&) = delete;

  // Starts the housekeeping thread and pooling. No-op while running.
  void Start();
  // Joins the housekeeping thread and detaches every idle attachment;
  // until the next Start, Acquire attaches and Release detaches.
  void Stop();

  // IAttachmentSource. Acquire raises EDatabaseError with the database
  // server's message when no attachment can be had.
  db::TAttachment Acquire(const std::string& connection) override;
  void Release(db::TAttachment attachment) noexcept override;

  // Detaches the idle attachments (the held one too).
  void Clear();

  // Called on the housekeeping thread after each check of the database:
  // whether it answered, how long the check took, and the database
  // server's message when it did not. Set before Start or while running;
  // must not call back into the pool.
  using CheckListener = std::function<void(bool ok, std::chrono::nanoseconds took, const std::string& error)>;
  void SetCheckListener(CheckListener listener);

  // Figures: idle attachments (the held one and those being checked
  // included), attachments handed out, the most handed out at the same time
  // since construction or ResetPeak.
  size_t IdleCount() const;
  size_t InUseCount() const;
  size_t PeakInUse() const;
  void ResetPeak();
  // MON$ATTACHMENT_ID of the idle attachment used longest ago, 0 when none
  // is idle (the attachment that holds the database open).
  int64_t HeldAttachmentId();
  // Attachments made and detached by the pool since construction, and
  // idle ones found dead and replaced. Never decrease.
  uint64_t OpenedCount() const { return opened_.load(std::memory_order_relaxed); }
  uint64_t ClosedCount() const { return closed_.load(std::memory_order_relaxed); }
  uint64_t DeadCount() const { return dead_.load(std::memory_order_relaxed); }

 private:
  struct Idle {
    db::TAttachment attachment;
    std::chrono::steady_clock::time_point since;
  };
  using Clock = std::chrono::steady_clock;

  bool Pooling() const;  // running or never stopped, and switched on
  // Takes the idle attachments out when `connection` is not the pool's
  // path; the caller detaches them outside the lock.
  void FollowPath(const std::string& connection, std::vector<Idle>& dropped);
  // Starts a new generation: the attachments of older ones are not kept.
  void NewGeneration(std::vector<Idle>& dropped);
  void Housekeeping();
  // Attaches to `path` and keeps the attachment idle when nothing else is
  // open meanwhile.
  // Returns false with the reason in `error` when the attach failed.
  bool Hold(const std::string& path, std::string& error);
  void ReportCheck(bool ok, Clock::time_point start, const std::string& error);
  void Run();
  // Detaches `attachment` if it is attached, and counts it.
  void DetachCounted(db::TAttachment& attachment) noexcept;

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string path_;
  std::vector<Idle> idle_;  // oldest use first; handed out from the back
  size_t inUse_ = 0;
  size_t checking_ = 0;      // idle ones taken out for a check
  uint64_t generation_ = 1;  // the tag of attachments worth keeping
  size_t peak_ = 0;
  bool stopped_ = false;
  bool stopping_ = false;        // asks the thread to end
  CheckListener checkListener_;  // under mutex_
  std::atomic<uint64_t> opened_{0};
  std::atomic<uint64_t> closed_{0};
  std::atomic<uint64_t> dead_{0};
  std::thread thread_;
};

}  // namespace tarvo::server
