// Helpers of the host tests: throwaway folders, free loopback ports, the
// log file written by the background log writer.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/TestFiles.h"
#include "tools/testplatform/TestPlatform.h"

namespace tarvo::hosttest {

// The test platform's certificates for this test program, made in a fresh
// folder with their CA trusted through SSL_CERT_FILE, and removed at the
// end. Register it as a global test environment: the CA must be trusted
// before the program's first TLS context.
class PlatformCertificates : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static const testplatform::TlsFiles& Files();
  // Other certificates a test makes may go below it.
  static const std::string& Folder();
};

// A fresh folder under /tmp, removed with its content on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // With a trailing '/'.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

using tarvo::testing::FreePort;
// Listens on 0.0.0.0:port without SO_REUSEADDR/SO_REUSEPORT, so that no
// other socket can bind the port while it lives.
class PortOccupant {
 public:
  explicit PortOccupant(int port);
  ~PortOccupant();
  PortOccupant(const PortOccupant&) = delete;
  PortOccupant& operator=(const PortOccupant&) = delete;

 private:
  int fd_ = -1;
};

// An open TCP connection to 127.0.0.1:port that sends nothing.
class HeldConnection {
 public:
  explicit HeldConnection(int port);
  ~HeldConnection();
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

 private:
  int fd_ = -1;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool PortAnswers(int port);
// GET `path` on the port, without credentials, for a host name the status
// page refuses (so it looks nothing up on the network); the HTTP status, 0
// when no answer came. "/" is the status page, served beside the request
// modules; a path under "/v2/" without credentials is refused by the
// listener (401), with them it waits for a module (503 when every module
// stays busy).
// `authorization`, when not empty, is sent as the Authorization header.
int HttpGetStatus(int port, const std::string& path = "/", const std::string& authorization = "");

using tarvo::testing::ReadFile;
void WriteFile(const std::string& path, const std::string& content);
// Writes a shell script ("#!/bin/sh" + newline + `body`), executable.
void WriteScript(const std::string& path, const std::string& body);
// Lines without their CR LF.
std::vector<std::string> ReadLines(const std::string& path);

// Sets (value) or removes (nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Polls `done` every 20 ms until it holds or `timeout` passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The text after "<time stamp> | " of a log line ("INFO  | Ready").
std::string LogText(const std::string& line);

// Reads a log file of the background log writer step by step: Mark logs a
// marker, waits until the writer has put it into the file and returns the
// texts (as LogText gives them) logged since the previous mark.
class LogMarks {
 public:
  explicit LogMarks(std::string logFile) : file_(std::move(logFile)) {}
  std::vector<std::string> Mark();

 private:
  std::string file_;
  std::string last_;
};

// A program started with posix_spawn: standard output and error go to
// `outFile`; its environment is this process's without the variables whose
// "NAME=" starts with one of `dropEnv`, plus `extraEnv`. Killed and reaped
// if a test leaves it running.
class StartedProgram {
 public:
  StartedProgram(const std::string& exe, const std::vector<std::string>& args, const std::string& outFile,
                 const std::vector<std::string>& dropEnv, const std::vector<std::string>& extraEnv = {});
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // Sends `signo` and waits for the end: the exit status (128 + signal for
  // a signal), or -1 when it had not ended within `timeout`.
  int Terminate(int signo = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Sends `signo` without waiting.
  void Signal(int signo);
  bool Running();
  // The exit status once the process has ended on its own, -1 while it runs.
  int ExitCode();

 private:
  int pid_ = -1;
};

}  // namespace tarvo::hosttest
