/*
 * Admits a report job to the spooler, then runs it in its slot; the callbacks open and close the
 * module's connection. It counts refusals and timed outcomes in the context's metrics and answers
 * with the encrypted document bytes.
 */
#include "server/web/WebReport.h"

#include <chrono>
#include <string_view>

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "server/web/BodyReader.h"
#include "server/protocol/Token.h"

namespace tarvo::server {

void TReportAction::WebModulV2ReportHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2ReportHandlerAction");
  // Held for the request, whatever happens to the context's reference.
  const std::shared_ptr<TSpooler> spooler = context_.Spooler;
  // Without a spooler the refusal is counted and nothing of the body is read.
  if (!spooler) {
    context_.Metrics.ReportRefused.Add();
    throw EReportRefused(kReportUnavailableText);
  }
  // Decoded and read before the spooler lock is taken: a large body must not
  // hold up the admission of other reports.
  TReportJob job = request_.ReadBody(ReadReportBody);
  std::unique_ptr<TSlotTicket> ticket;
  try {
    ticket = spooler->Admit(job);
  } catch (const EReportRefused&) {
    context_.Metrics.ReportRefused.Add();
    throw;
  }
  // The UI refresh is posted only outside session 0 and only when a callback is set.
  if (!context_.Session0 && context_.PostRefreshUI) {
    LogTrace(NewTraceId() + " | Post Message: HWND=" + std::to_string(spooler->WindowHandle()) +
             ", CM_REFRESH_UI=32769");
    context_.PostRefreshUI();
  }
  const auto start = std::chrono::steady_clock::now();
  std::string bytes;
  try {
    bytes = spooler->Execute(
        *ticket, job, [this] { Datenbank.Open(); }, [this] { request_.CloseDatabase(); });
  } catch (const std::exception& e) {
    // A failed run still records its duration, along with the exception text.
    context_.Metrics.ReportFinished(std::chrono::steady_clock::now() - start, e.what());
    throw;
  }
  context_.Metrics.ReportFinished(std::chrono::steady_clock::now() - start, {});
  request_.SetEncryptedAnswer(std::move(bytes));
  // The slot is freed only after the answer is set; on an exception the unique_ptr frees it as
  // well.
  ticket.reset();
  LogDebug("LEAVE: WebModulV2ReportHandlerAction");
}

void V2ReportHandler(TActionRequest& request) {
  TReportAction(request).WebModulV2ReportHandlerAction(request.Request, request.Response);
}

}  // namespace tarvo::server
