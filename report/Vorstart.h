// The worker started ahead of its job: in web print mode with
// "--VORSTART=S" the Bridge server starts it for a free slot before a job
// is there. It does what every job needs (the offscreen GUI application,
// which the caller creates, the fonts, the database attachment), tells the
// server on its standard input, a local stream socket, that it is ready,
// and waits there for the job. The job itself then runs exactly as in a
// worker started for it: the job file is read and the template looked up
// only when the job has come.
//
// Lines on the socket: the worker writes "READY" or "FAIL <reason>", the
// server answers "GO" when the slot's job file is written, the worker
// confirms with "OK" at once (before it checks its attachment) and runs
// the job. A worker that waits S seconds without a job, or whose server
// goes away, ends without running one.
#pragma once

#include <chrono>
#include <string>

#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"

namespace tarvo::report {

// The socket the server hands over as standard input.
inline constexpr int kVorstartChannel = 0;

// What every job needs and a fork keeps: fontconfig's configuration, the
// font files of the faces templates use, the image plugins. Needs the GUI
// application; starts no thread.
void PrepareForJobs();

// Renders a throwaway page with the usual faces and sizes, so that the font
// engines and shaping caches a job would make are there already (for a
// process that forks its workers). Starts no thread.
void WarmUpRendering();

// Gets ready (PrepareForJobs unless `prepared`, then the attachment) and
// waits for the job on `channel`, at most `idle`. True when the job has
// come (the attachment has been checked and, when it had died meanwhile,
// closed, so that the job's first statement attaches anew); false when the
// worker is to end without a job: it could not get ready (the reason went
// to the server and to the log), or no job came.
bool WaitForJob(int channel, db::TIBRDATABASE& database, std::chrono::seconds idle, const TLevelLogger& log,
                bool prepared = false);

}  // namespace tarvo::report
