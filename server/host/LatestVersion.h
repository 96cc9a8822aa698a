// The update check's reader of the platform's answer: the text of
// data → tarvoserver → latest_version.
//
// Threads: any; no state.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::server {

// The latest version the answer names, read in document order (a later
// latest_version in the same object replaces an earlier one; member names
// are compared exactly). Numbers give their text; values other than
// strings and numbers, and a missing member, give "". Raises
// EUpdateAnswerUnreadable with the parser's message for text that is not JSON.
std::string ReadLatestVersion(std::string_view body);

}  // namespace tarvo::server
