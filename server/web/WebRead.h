// The read actions of the web module:
//
//   POST "/v2/query"        one statement; {"data":[rows],"meta":{...}}
//   POST "/v2/querybatch"   several; {"data":[[rows],...],"meta":{...}}
//   POST "/v2/stream"       the first row's bytes (all columns joined)
//   POST "/v2/plainstream"  the first row's last column, unencrypted; a
//                           blob streams from the open query while the
//                           response is sent
//
// Every answer but the plain stream travels in the encrypted envelope.
// "/v2/query" also takes a new web platform address from the encrypted
// header "x-qx-platform".
#pragma once

#include <string>

#include "server/web/StatementRunner.h"

namespace tarvo::server {

class TReadActions : public TStatementRunner {
 public:
  using TStatementRunner::TStatementRunner;

  void WebModulV2QueryHandlerAction(const TWebRequest& request, TWebResponse& response);
  void WebModulV2QueryBatchHandlerAction(const TWebRequest& request, TWebResponse& response);
  void WebModulV2StreamHandlerAction(const TWebRequest& request, TWebResponse& response);
  void WebModulV2PlainStreamHandlerAction(const TWebRequest& request, TWebResponse& response);

 private:
  // "x-qx-platform": takes over a new web platform address.
  void AnnouncePlatform(const std::string& headerText);
  // The course of the encrypted answers: opens the module's connection,
  // reads the decrypted body with `read` (a reader of BodyReader.h), hands
  // what it read and a query on the connection to `answer`, which returns
  // the answer's plaintext, and sets that encrypted as the answer. The
  // connection is closed whichever way this ends; the query is gone before
  // the answer is encrypted.
  template <class Read, class Answer>
  void AnswerRead(Read&& read, Answer&& answer);
};

// The route table's entries (RouteRows.cpp): each builds the family on
// the request object and runs one of its actions.
void V2QueryHandler(TActionRequest& request);
void V2StreamHandler(TActionRequest& request);
void V2PlainStreamHandler(TActionRequest& request);
void V2QueryBatchHandler(TActionRequest& request);

}  // namespace tarvo::server
