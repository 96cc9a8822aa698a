// One report job as the web room reads it from a request and the spooler
// runs it: its members, the job file's text and the hash identical jobs
// share. Apart from the spooler so that the request readers below the web
// module need nothing of the spooler.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvo::server {

// One report job as read from a request. Texts are UTF-8.
struct TReportJob {
  std::string Bereich;  // upper case
  std::string Art;      // upper case
  std::string Name;     // upper case
  std::string Format = "html";
  std::string Nr;  // empty: none
  // Further parameters in the order they were read; the cache member is
  // among them until BuildJobText takes it out.
  std::vector<std::pair<std::string, std::string>> Params;
  bool Cache = false;
  std::string Text;  // the job file's lines, CR LF each
  std::string Hash;  // SHA-1 of Text as 40 upper-case hex digits

  // Builds Text and Hash from the fields and sets Cache from the member
  // "X-QX-REPORT-CACHE" (name and value "JA" compared ignoring case).
  // Raises JobFileValueError (common/JobFile.h) when a text holds a line
  // break or a parameter name holds "=": such a job is refused, since the
  // worker would read other entries than the ones admitted and hashed.
  void BuildJobText();
};

// SHA-1 over the text taken as 7-bit ASCII (every character outside ASCII
// counts as one '?'), 40 upper-case hex digits.
std::string JobHash(const std::string& utf8Text);

}  // namespace tarvo::server
