// What the main window says to the person at it when something fails: one
// German sentence that names the thing concerned and the next step. The
// technical text (the exception's message, the database server's or the
// socket's wording) goes to tarvoserver.log by the caller at the same
// moment; these functions only choose the words for the window.
//
// Plain C++ without a window; any thread.
#pragma once

#include <exception>
#include <string>

namespace tarvo::server {

// An error of a button, a box or the autostart. `port` is the configured
// port text, named when the port is taken or not allowed.
std::string UserMessage(const std::exception& error, const std::string& port);

// Why the database did not answer, short enough for the window's database
// line ("Die Datenbankdatei wurde nicht gefunden"), from the database
// server's message. `path` empty: no path entered.
std::string DatabaseProblem(const std::string& path, const std::string& error);

// The message shown when the database does not answer after "Starten":
// the path, the reason, that the server runs anyway, and what to do.
std::string DatabaseStartMessage(const std::string& path, const std::string& error);

// Why an update check failed, with the next step, from the failure.
std::string UpdateCheckProblem(const std::exception& error);

// `text` with a zero-width space after every `every` characters of an
// unbroken run, so that a message box wraps a long name instead of growing
// past the screen. UTF-8 in and out.
std::string Breakable(const std::string& text, int every = 40);

}  // namespace tarvo::server
