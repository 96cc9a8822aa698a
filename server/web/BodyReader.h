// The reader of every request body and encrypted header the web module
// takes: the single statement of the read and write actions, the batches
// of "/v2/querybatch" and "/v2/executebatch", the invoke request, the
// report request and the lookup of one root member. All of them read the
// members in document order with one streaming reader that skips, by
// depth, the nested values it does not take, so no body, however deep,
// makes it recurse.
//
// Every entry point raises EBadRequest (answered with status 500) for text
// that is no JSON object, wrong nesting, a parameter value that is an
// object or array, or a parameter name given twice. Pure functions; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/JSONSupport.h"
#include "server/spool/ReportJob.h"
#include "server/web/WebError.h"

namespace tarvo::server {

// Decrypted payload bytes -> text the readers take: a leading UTF-8
// byte-order mark dropped, invalid UTF-8 replaced by U+FFFD.
std::string PayloadToText(std::string_view payload);
// Decrypted payload bytes read as text by `read`, one of the readers below.
template <class Read>
auto ReadPayload(std::string_view payload, Read&& read) {
  return read(PayloadToText(payload));
}

// The body of a single-statement request: members of the root object in
// order; "sql" taken as text, "params" read into the map and then reading
// stops; other members skipped. Raises EBadRequest when the text is no
// JSON object, nests wrongly, or repeats a parameter name.
TRequestStatement ReadStatementBody(std::string_view text);

// The body of a batch: the root member "statements", an array of objects
// with "sql" and "params" in any order. Members after it are not read.
std::vector<TRequestStatement> ReadBatchBody(std::string_view text);

// The value of the root member `name` (the last one when repeated) of a
// JSON object; empty when absent. Raises EBadRequest when the text is no
// JSON object.
std::string ReadRootMember(std::string_view text, std::string_view name, bool* found = nullptr);

// A batch of writes: every root member "statements" (an array of objects
// with "sql" and "params" in any order) in document order; a second
// "statements" member adds its statements after those of the first. The
// whole root object is read, so the text must be JSON to its end.
std::vector<TRequestStatement> ReadExecuteBatchBody(std::string_view text);

// An invoke request: "method" (into Sql) and "params" with the names
// upper-cased; reading stops after "params", so "method" must come first.
// Names that differ only in letter case are a repeated name.
TRequestStatement ReadInvokeBody(std::string_view text);

// Upper case of ASCII and the Latin-1 letters (UTF-8); other text as is.
std::string UpperText(std::string_view text);

// Reads the decrypted request text into a job: "bereich", "art", "name"
// upper-cased, "format" lower-cased ("html" when absent), "id" decoded with
// DecryptValue, then "params": "nr" gives the record number when "id" gave
// none, every other member becomes a further parameter. Reading ends with
// "params"; members after it are not read. Values of other JSON types are
// taken in their text form. Raises EBadRequest for unreadable JSON, a
// "params" that is no object, or a name repeated inside "params".
TReportJob ReadReportBody(std::string_view text);

}  // namespace tarvo::server
