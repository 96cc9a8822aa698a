/*
 * Empties the cache folder of non-directory entries when no report job is counted. The job count
 * is checked twice: once cheaply before the folder is listed, and again under the spooler lock,
 * where admission counts its jobs. SpoolerLockGuard holds that lock for the deletions and writes
 * four trace lines sharing one id. Listing and deletion errors are caught and logged.
 */
#include "server/spool/ReportCache.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "server/ServerContext.h"
#include "server/spool/Spooler.h"

namespace tarvo::server {
namespace fs = std::filesystem;

namespace {

// Spooler lock with its four trace lines (no holder tag).
class SpoolerLockGuard {
 public:
  // defer_lock lets the "Request" line be written before a possibly blocking lock.
  SpoolerLockGuard(const TLevelLogger& log, std::mutex& m) : log_(log), lock_(m, std::defer_lock), id_(NewTraceId()) {
    log_.LogTrace(id_ + " | Enter Spooler Critical Section (Request)");
    lock_.lock();
    log_.LogTrace(id_ + " | Enter Spooler Critical Section (Success)");
  }
  // Unlocking in the destructor releases the lock on every return and on a thrown deletion error.
  ~SpoolerLockGuard() {
    log_.LogTrace(id_ + " | Leave Spooler Critical Section (Request)");
    lock_.unlock();
    log_.LogTrace(id_ + " | Leave Spooler Critical Section (Success)");
  }

 private:
  // Held by reference: the logger must outlive the guard, which ClearReportCache ensures by
  // declaring log first.
  const TLevelLogger& log_;
  std::unique_lock<std::mutex> lock_;
  std::string id_;
};

}  // namespace

void ClearReportCache(ServerContext& context) {
  const TLevelLogger log;
  const auto spooler = context.Spooler;
  // Without a spooler the count is zero, so clearing goes ahead.
  auto totalJobs = [&] { return spooler ? spooler->TotalJobs() : 0; };
  if (totalJobs() != 0) return;
  try {
    const fs::path folder =
        spooler ? fs::path(spooler->CacheFolder()) : fs::path(Konfiguration().BasisPfad.get() + "cache");
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    // The non-throwing increment stops the loop at the first error; the check after the loop turns
    // it into an exception for the outer catch.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      if (!it->is_directory(fe)) files.push_back(it->path());
    }
    if (ec) throw fs::filesystem_error("Reading the cache folder", folder, ec);
    // With nothing to delete, the spooler lock is never taken.
    if (files.empty()) return;
    SpoolerLockGuard lock(log, context.SpoolerLock);
    // A job admitted between the count above and the lock may be producing
    // or serving one of these files; admission counts under this lock.
    if (totalJobs() != 0) {
      log.LogTrace("Report Cache kept: a report job is pending");
      return;
    }
    log.LogTrace("Clearing Report Cache...");
    try {
      for (const auto& f : files) {
        std::error_code de;
        // remove returns false without an error when the file is already gone; only a real error
        // throws, which stops the remaining deletions.
        if (!fs::remove(f, de) && de) throw fs::filesystem_error("Deleting " + f.filename().string(), f, de);
      }
      log.LogTrace("Report Cache cleared: files=" + std::to_string(files.size()));
    } catch (const std::exception& e) {
      log.LogError(std::string("Clearing Report Cache failed: ") + e.what());
    }
  } catch (const std::exception& e) {
    log.LogError(std::string("Checking for Cache Cleanup failed: ") + e.what());
  }
}

}  // namespace tarvo::server
