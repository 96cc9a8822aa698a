// The clean-up of the report cache: the spooler's folder of earlier results
// (TSpooler::CacheFolder) is emptied while no report job is pending.
#pragma once

namespace tarvo::server {

struct ServerContext;

// Deletes the files of the cache folder (subfolders are not looked into)
// when no report job is pending, neither before the folder is read nor
// under the spooler lock, where admission counts its jobs. The folder is
// the spooler's (ServerContext::Spooler), or "cache" in BasisPfad when the
// context has none. Called by the event forwarder's guard on the GUI
// thread; takes the spooler lock with its four trace lines. Failures are
// logged, never thrown.
void ClearReportCache(ServerContext& context);

}  // namespace tarvo::server
