// The prepared parent of the waiting workers ("--ZYGOTE"). The Bridge
// server starts one per spooler; it does, once, what every job needs and
// what may be done before a fork (the offscreen GUI application, which the
// caller creates, fontconfig and the font files, the image plugins, the
// configuration) and then forks one waiting worker per request of the
// server. It never starts a thread and never attaches to the database:
// each forked worker starts its own log writer and opens its own
// attachment, and then behaves as a worker started with "--VORSTART=S"
// (report/Vorstart.h): one job, then it ends.
//
// Lines on the control socket (standard input, a local stream socket):
// from the server "FORK <slot> <seconds>" with the worker's end of a
// socket pair sent along; from the zygote once, when it is prepared,
// "READY" (the server forks a worker for a waiting job only from a prepared
// zygote). Requests sent while the zygote still prepares wait in the
// socket; when it fails, its end of every worker's socket goes with it and
// the server reads the end of the stream there.
//
// On the worker's socket the forked worker first sends "PID <pid>" with a
// pidfd of itself sent along (so that the server can kill exactly that
// process), then the exchange of a waiting worker. The zygote keeps a copy
// of the worker's end until it has reaped the worker and then writes
// "EXIT <status>" on it (128 + signal number for a signal): the server
// learns the job's exit status although the worker is not its child.
//
// The zygote ends when its control socket ends (the server stopped the
// spooler or went away); forked workers live on with their own sockets.
#pragma once

#include <chrono>
#include <optional>

namespace tarvo::report {

// What a forked worker is to do.
struct ZygoteChild {
  int slot = 0;
  std::chrono::seconds idle{0};
};

// Serves the server's requests on `control`. Returns in a forked worker
// only (its worker socket is then on `control`'s number, the control
// socket closed); the zygote itself gets nullopt when its server has gone.
std::optional<ZygoteChild> RunZygote(int control);

}  // namespace tarvo::report
