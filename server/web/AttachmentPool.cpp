/*
 * Implements the pool's shared state under one mutex: idle_, ordered from oldest use to newest,
 * the counts of attachments handed out and in a check, and a generation tag that decides which
 * attachments may return to idle_. Acquire takes from the back and checks liveness outside the
 * lock. Release keeps an attachment only when path, generation, switch and capacity allow. The
 * housekeeping thread runs Housekeeping every interval until Stop, trimming, checking and holding.
 * Every detach happens outside the lock.
 */
#include "server/web/AttachmentPool.h"

#include <exception>
#include <utility>

#include "common/Konfiguration.h"

namespace tarvo::server {

TAttachmentPool::TAttachmentPool() : TAttachmentPool(Options{}) {}

TAttachmentPool::TAttachmentPool(Options options) : options_(options) {}

TAttachmentPool::~TAttachmentPool() { Stop(); }

void TAttachmentPool::Start() {
  // With the thread running this is a no-op; otherwise both flags are reset, so pooling resumes
  // after a Stop.
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    stopped_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void TAttachmentPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // stopped_ turns pooling off at once for Acquire and Release; stopping_ ends the thread's
    // loop. Clear runs after the join, so no housekeeping run can put an attachment back
    // afterwards.
    stopped_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  Clear();
}

void TAttachmentPool::DetachCounted(db::TAttachment& attachment) noexcept {
  // An unattached one is skipped, so closed_ counts only real detaches.
  if (!attachment.Attached()) return;
  attachment.Detach();
  closed_.fetch_add(1, std::memory_order_relaxed);
}

bool TAttachmentPool::Pooling() const { return !stopped_ && Konfiguration().DbPool.get(); }

void TAttachmentPool::FollowPath(const std::string& connection, std::vector<Idle>& dropped) {
  // path_ starts empty, so the first Acquire already moves generation 1 to 2. A switch to another
  // path and back gives 3 and 4, and an attachment tagged 2 is then detached on Release.
  if (connection == path_) return;
  path_ = connection;
  NewGeneration(dropped);
}

void TAttachmentPool::NewGeneration(std::vector<Idle>& dropped) {
  ++generation_;
  for (auto& i : idle_) dropped.push_back(std::move(i));
  idle_.clear();
}

db::TAttachment TAttachmentPool::Acquire(const std::string& connection) {
  std::vector<Idle> dropped;  // detached outside the lock, on every path
  std::unique_lock lock(mutex_);
  if (Pooling()) {
    FollowPath(connection, dropped);
    // Each candidate counts as in use while its liveness is checked without the lock, so Hold's
    // check sees it; a dead one is uncounted and the next one is tried.
    while (!idle_.empty()) {
      db::TAttachment candidate = std::move(idle_.back().attachment);
      idle_.pop_back();
      ++inUse_;
      lock.unlock();
      if (candidate.Alive()) {
        lock.lock();
        peak_ = std::max(peak_, inUse_);
        return candidate;
      }
      LogDebug("Pooled attachment lost, dropped: " + connection);
      dead_.fetch_add(1, std::memory_order_relaxed);
      DetachCounted(candidate);
      lock.lock();
      --inUse_;
    }
  }
  // Reached with pooling off, with nothing idle, or after every idle one was dead. The generation
  // is read under the lock, so if the path changes during the attach, this attachment is not
  // pooled when it comes back.
  ++inUse_;
  peak_ = std::max(peak_, inUse_);
  const uint64_t generation = generation_;
  lock.unlock();
  // Attachments dropped by a path change are detached before the new attach.
  for (auto& d : dropped) DetachCounted(d.attachment);
  try {
    db::TAttachment fresh = db::TAttachment::Attach(connection, kConnectTimeoutSeconds);
    opened_.fetch_add(1, std::memory_order_relaxed);
    fresh.SetTag(generation);
    return fresh;
  } catch (...) {
    std::lock_guard relock(mutex_);
    --inUse_;
    throw;
  }
}

void TAttachmentPool::Release(db::TAttachment attachment) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (inUse_ > 0) --inUse_;
    // Kept only when it is attached, pooling is on and not stopped, it belongs to the current path
    // and generation, and fewer than kMaxAttachments are idle.
    if (attachment.Attached() && Pooling() && attachment.Connection() == path_ && attachment.Tag() == generation_ &&
        idle_.size() < kMaxAttachments) {
      try {
        idle_.push_back({std::move(attachment), Clock::now()});
        return;
      } catch (const std::exception&) {
        // No room: detached below.
      }
    }
  }
  DetachCounted(attachment);
}

void TAttachmentPool::Clear() {
  std::vector<Idle> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
  }
  for (auto& d : dropped) DetachCounted(d.attachment);
}

size_t TAttachmentPool::IdleCount() const {
  std::lock_guard lock(mutex_);
  // checking_ adds those taken out by Housekeeping or HeldAttachmentId, so the figure does not dip
  // during a check.
  return idle_.size() + checking_;
}

size_t TAttachmentPool::InUseCount() const {
  std::lock_guard lock(mutex_);
  return inUse_;
}

size_t TAttachmentPool::PeakInUse() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void TAttachmentPool::ResetPeak() {
  std::lock_guard lock(mutex_);
  peak_ = inUse_;
}

int64_t TAttachmentPool::HeldAttachmentId() {
  // Taken out for the round trip, so no request uses it meanwhile.
  Idle held;
  {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return 0;
    held = std::move(idle_.front());
    idle_.erase(idle_.begin());
    ++checking_;
  }
  int64_t id = 0;
  try {
    id = held.attachment.Id();
  } catch (const std::exception&) {
    id = 0;
  }
  {
    std::lock_guard lock(mutex_);
    --checking_;
    // Put back at the front only when it answered with an id and no new generation began
    // meanwhile; otherwise it is detached, and the id is still returned.
    if (id != 0 && held.attachment.Tag() == generation_) {
      idle_.insert(idle_.begin(), std::move(held));
      return id;
    }
  }
  DetachCounted(held.attachment);
  return id;
}

void TAttachmentPool::Housekeeping() {
  // The configuration is read before locking; following the path here means a changed
  // DATENBANKPFAD empties the pool even when no requests come.
  const std::string path = Konfiguration().Datenbankpfad.get();
  const bool pooling = Konfiguration().DbPool.get();
  std::vector<Idle> dropped;
  Idle oldest;
  bool hold = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    FollowPath(path, dropped);
    // Attachments idle for longer than the idle time go, down to one; with
    // pooling off only the held one stays.
    const auto limit = Clock::now() - options_.idleTime;
    // With an idle time of 60 s and idle entries last used 90, 70 and 10 s ago, the first two are
    // dropped and the third is kept; if all three are older than 60 s, one still stays.
    while (idle_.size() > 1 && (!pooling || idle_.front().since < limit)) {
      dropped.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    if (!idle_.empty()) {
      // The one used longest ago is checked (and so is the held one).
      oldest = std::move(idle_.front());
      idle_.erase(idle_.begin());
      ++checking_;
    } else {
      // With nothing idle, a new attachment is held only when none is handed out, since an
      // attachment in use already keeps the database open.
      hold = inUse_ == 0 && !path.empty();
    }
  }
  const Clock::time_point start = Clock::now();
  // An empty path is reported as a failure at once.
  if (path.empty()) ReportCheck(false, start, "DATENBANKPFAD is empty");
  for (auto& d : dropped) DetachCounted(d.attachment);
  bool checked = false, answered = false;
  if (oldest.attachment.Attached()) {
    // The round trip runs without the lock; checking_ keeps the attachment counted as idle
    // meanwhile.
    const bool alive = oldest.attachment.Alive();
    checked = true;
    answered = alive;
    bool kept = false;
    {
      std::lock_guard lock(mutex_);
      // Kept at the front, as the oldest use, only if it is alive, the pool is not stopping, and
      // it still carries the current generation.
      if (alive && !stopping_ && oldest.attachment.Tag() == generation_) {
        idle_.insert(idle_.begin(), std::move(oldest));
        --checking_;
        kept = true;
      }
    }
    if (!kept) {
      if (!alive) {
        LogDebug("Database hold lost: " + oldest.attachment.Connection());
        dead_.fetch_add(1, std::memory_order_relaxed);
      }
      DetachCounted(oldest.attachment);
      std::lock_guard lock(mutex_);
      --checking_;
      // When the checked one is gone and nothing else is open, a fresh hold is attached in the
      // same run.
      hold = !stopping_ && idle_.empty() && inUse_ == 0 && !path.empty();
    }
  }
  std::string error;
  if (hold) {
    checked = true;
    answered = Hold(path, error);
  } else if (checked && !answered) {
    error = "the database did not answer on a held attachment";
  }
  if (checked) ReportCheck(answered, start, error);
}

void TAttachmentPool::SetCheckListener(CheckListener listener) {
  std::lock_guard lock(mutex_);
  checkListener_ = std::move(listener);
}

void TAttachmentPool::ReportCheck(bool ok, Clock::time_point start, const std::string& error) {
  CheckListener listener;
  {
    std::lock_guard lock(mutex_);
    listener = checkListener_;
  }
  if (!listener) return;
  try {
    // Called outside the lock on a copy, so SetCheckListener can replace the listener meanwhile
    // without waiting.
    listener(ok, Clock::now() - start, error);
  } catch (...) {
    // A listener's failure is not the pool's.
  }
}

bool TAttachmentPool::Hold(const std::string& path, std::string& error) {
  db::TAttachment held;
  try {
    held = db::TAttachment::Attach(path, kConnectTimeoutSeconds);
    opened_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::exception& e) {
    LogDebug(std::string("Database hold failed: ") + path + ": " + e.what());
    error = e.what();
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    // Kept only if nothing changed during the attach: not stopping, same path, nothing idle and
    // none in use. Otherwise it is detached, but true is still returned because the database
    // answered.
    if (!(stopping_ || path != path_ || !idle_.empty() || inUse_ != 0)) {
      held.SetTag(generation_);
      idle_.push_back({std::move(held), Clock::now()});
      LogDebug("Database held open: " + path);
      return true;
    }
  }
  DetachCounted(held);
  return true;
}

void TAttachmentPool::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    Housekeeping();
    lock.lock();
    // Waits out the interval, or until Stop sets stopping_ and notifies; the first housekeeping
    // runs right after Start.
    wake_.wait_for(lock, options_.interval, [this] { return stopping_; });
  }
}

}  // namespace tarvo::server
