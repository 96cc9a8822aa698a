// Small file, process and port helpers of the tests.
#pragma once

#include <filesystem>
#include <string>

namespace tarvo::testing {

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// What the shell command writes to standard output (empty when it cannot
// be started).
std::string Shell(const std::string& command);

// A TCP port that nothing listens on now, for a server the test starts
// later. Chosen at random below the kernel's ephemeral range: a port the
// kernel handed out and took back would soon be the source port of some
// other test's outgoing connection, and the server could not bind it.
int FreePort();

}  // namespace tarvo::testing
