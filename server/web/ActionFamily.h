// The base of the web module's action families (reads, writes, invoke,
// report, legacy, monitor). One family object is made for each action run
// (by the family's route entries, such as V2QueryHandler in WebRead.cpp) on
// the request's TActionRequest; through it the action reaches what the
// request holds: the connection, the legacy query and data module, the
// plain-stream query, the envelope on the live security key, the RTF
// conversion and the server's shared context.
//
// Lifetime and threads: a family object lives for one action call on the
// worker thread that serves the request; it holds references into the
// request object. Nothing here is shared between requests.
#pragma once

#include <memory>

#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "server/ServerContext.h"
#include "server/web/ActionRequest.h"
#include "server/web/WebRequest.h"

namespace tarvo::server {

class TActionFamily : public TLevelLogger {
 public:
  explicit TActionFamily(TActionRequest& request)
      : Datenbank(request.Datenbank),
        BLOBQuery(request.BLOBQuery),
        Datamod(request.Datamod),
        context_(request.Context),
        plainQuery_(request.PlainQuery),
        request_(request) {}
  TActionFamily(const TActionFamily&) = delete;
  TActionFamily& operator=(const TActionFamily&) = delete;

 protected:
  // The module's own connection, its name set for this request.
  db::TIBRDATABASE& Datenbank;
  // The query of the legacy blob update, on Datenbank.
  db::TIBRQuery& BLOBQuery;
  // The legacy SQL operations of the module.
  std::unique_ptr<TDatamod>& Datamod;
  ServerContext& context_;
  // The query a plain-stream response reads from while it is sent; the
  // module releases it after the response (TWebModul::ResponseSent).
  std::unique_ptr<db::TIBRQuery>& plainQuery_;
  // The request object: its body and answer through the envelope, the RTF
  // conversion, the closing of the connection.
  TActionRequest& request_;
};

}  // namespace tarvo::server
