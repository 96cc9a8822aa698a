#include "server/web/Web.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <cstring>

#include "common/Konfiguration.h"
#include "common/TextUtil.h"
#include "server/web/AttachmentPool.h"
#include "server/protocol/Envelope.h"
#include "server/web/DataModul.h"
#include "server/web/WebText.h"

namespace tarvo::server {
namespace {

// Equal bytes and length; the time depends only on the lengths.
bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    const unsigned char e = expected.empty() ? 0 : static_cast<unsigned char>(expected[i % expected.size()]);
    diff |= static_cast<unsigned char>(given[i]) ^ e;
  }
  return diff == 0;
}

}  // namespace

TWebModul::TWebModul(ServerContext& context) : context_(context) {
  LogDebug("ENTER: WebModuleCreate");
  // Closing the connection commits what the statements did; only the
  // explicit rollbacks of the write actions undo work.
  Datenbank.SetCloseAction(db::TIBRDATABASE::CloseAction::Commit);
  Datenbank.SetConnectTimeout(TAttachmentPool::kConnectTimeoutSeconds);
  Datamod = std::make_unique<TDatamod>([this](const std::string& rtf) { return ParseRtfUnderLock(context_, rtf); });
  LogDebug("LEAVE: WebModuleCreate");
}

TWebModul::~TWebModul() {
  LogDebug("ENTER: WebModuleDestroy");
  plainQuery_.reset();
  Datamod.reset();
  Datenbank.Close();
  LogDebug("LEAVE: WebModuleDestroy");
}

void TWebModul::CloseDatabase() {
  LogDebug("Close Database Connection");
  Datenbank.Close();
}

void TWebModul::ResponseSent() {
  // A streamed body is out: its query and the connection it read from are
  // released now, so an idle module holds no attachment.
  if (plainQuery_) {
    plainQuery_.reset();
    CloseDatabase();
  } else if (Datenbank.Connected()) {
    CloseDatabase();
  }
}

void TWebModul::HandleRequest(const TWebRequest& request, TWebResponse& response) {
  const bool admitted =
      !NeedsCredentials(request.Method, request.PathInfo) || CheckCredentials(request.Header("Authorization"));
  Dispatch(request, FindRoute(request.Method, request.PathInfo), admitted, response);
}

void TWebModul::HandleAdmitted(const TWebRequest& request, const TRoute* route, TWebResponse& response) {
  Dispatch(request, route, true, response);
}

void TWebModul::Dispatch(const TWebRequest& request, const TRoute* route, bool admitted, TWebResponse& response) {
  try {
    bool handled = false;
    WebModuleBeforeDispatch(admitted, response, handled);
    if (handled) return;
    if (!route) {
      response.StatusCode = 404;
      response.ReasonPhrase = "Not Found";
      response.ContentType = kDefaultContentType;
      response.Content = "Not Found";
      return;
    }
    TActionRequest one(request, response, context_, Datenbank, BLOBQuery, Datamod, plainQuery_);
    route->Action(one);
    return;
  } catch (const EWebModule& e) {
    WebModuleException(e, response);
  } catch (const Poco::Net::NetException& e) {
    WebModuleException(ESocketError(e.displayText()), response);
  } catch (const Poco::Exception& e) {
    WebModuleException(EActionFailed(e.displayText()), response);
  } catch (const std::exception& e) {
    WebModuleException(EActionFailed(e.what()), response);
  } catch (...) {
    WebModuleException(EActionFailed("Unknown exception"), response);
  }
}

void TWebModul::WebModuleBeforeDispatch(bool admitted, TWebResponse& response, bool& handled) {
  LogDebug("ENTER: WebModuleBeforeDispatch");
  LogDebug("Close Database Connection");
  plainQuery_.reset();
  Datenbank.Close();
  if (QXAuthorizeBeforeDispatch(admitted, response)) {
    const std::string path = Konfiguration().Datenbankpfad.get();
    LogDebug("Set Database Name [" + path + "]");
    Datenbank.SetDatabaseName(path);
    Datenbank.SetAttachmentSource(context_.Attachments);
  } else {
    LogTrace("Authorization failed: mark request as handled and exit");
    handled = true;
  }
  LogDebug("LEAVE: WebModuleBeforeDispatch");
}

void TWebModul::AnswerRefusedCredentials(TWebResponse& response) {
  // The lines a module writes for a refused request, without a module: a
  // refused request holds no database connection to close.
  TLevelLogger log;
  log.LogDebug("ENTER: WebModuleBeforeDispatch");
  log.LogDebug("Close Database Connection");
  QXAuthorizeBeforeDispatch(false, response);
  log.LogTrace("Authorization failed: mark request as handled and exit");
  log.LogDebug("LEAVE: WebModuleBeforeDispatch");
}

bool TWebModul::NeedsCredentials(std::string_view method, std::string_view pathInfo) {
  // Only the status page passes without: the watchdog and browsers call it
  // without credentials. Everything under "/v2/" and the root-level legacy
  // endpoints run SQL and need them.
  return !((method == "GET" || method == "HEAD") && (pathInfo == "/" || EqualsNoCase(pathInfo, "/favicon.ico")));
}

bool TWebModul::QXAuthorizeBeforeDispatch(bool admitted, TWebResponse& response) {
  TLevelLogger log;
  log.LogDebug("ENTER: QXAuthorizeBeforeDispatch");
  if (!admitted) {
    response.StatusCode = 401;
    response.ReasonPhrase = "Transaction-ID nicht korrekt";
    response.ContentType = kDefaultContentType;
    response.Content = "Transaction-ID nicht korrekt";
  }
  log.LogDebug("LEAVE: QXAuthorizeBeforeDispatch");
  return admitted;
}

bool TWebModul::CheckTransactionId(const TWebRequest& request) {
  return CheckCredentials(request.Header("Authorization"));
}

bool TWebModul::CheckCredentials(std::string_view header) {
  if (header.empty()) return false;
  const size_t blank = header.find(' ');
  if (blank == std::string::npos) return false;
  // Only Basic credentials carry the key; any other scheme is refused.
  if (!EqualsNoCase(std::string_view(header).substr(0, blank), "Basic")) return false;
  const std::string decoded = envelope::Base64DecodeLenient(std::string_view(header).substr(blank + 1));
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  const std::string key = Konfiguration().Sicherheitsschluessel.get();
  // Both halves are always compared whole, so the time taken tells nothing
  // about how much of the key was right.
  const bool user = ConstantTimeEquals(std::string_view(decoded).substr(0, colon), key);
  const bool password = ConstantTimeEquals(std::string_view(decoded).substr(colon + 1), key);
  return user & password;
}

namespace {

// Where the lines begin that Firebird appends to an exception's text to name
// the place it was raised ("At procedure 'P_X' line: 1, col: 58", "At trigger
// 'T_X' line: 3, col: 5", "At block line: 1, col: 42", ...): the position of
// the line break before the first such line, or npos.
size_t LocationLinesStart(std::string_view text) {
  static constexpr std::string_view kPlaces[] = {"procedure ",     "trigger ",      "block ",  "function ",
                                                 "sub procedure ", "sub function ", "package "};
  for (size_t brk = text.find('\n'); brk != std::string_view::npos; brk = text.find('\n', brk + 1)) {
    std::string_view line = text.substr(brk + 1);
    if (line.substr(0, 3) != "At ") continue;
    line.remove_prefix(3);
    for (std::string_view place : kPlaces)
      if (line.substr(0, place.size()) == place) return brk;
  }
  return std::string_view::npos;
}

}  // namespace

std::pair<int, std::string> TWebModul::ErrorAnswer(const std::string& message) {
  const size_t marker = message.find("ERR:");
  if (marker == std::string::npos) return {950, message};
  // The user's text ends where the database's location lines begin.
  std::string_view userPart = std::string_view(message).substr(marker);
  userPart = userPart.substr(0, LocationLinesStart(userPart));
  std::string text = Trim(userPart);
  const size_t blank = text.find(' ');
  if (blank != std::string::npos) text = Trim(std::string_view(text).substr(blank + 1));
  return {951, text};
}

int EActionFailed::Status() const { return TWebModul::ErrorAnswer(what()).first; }

std::string EActionFailed::Reason() const { return Status() == 951 ? "ERR" : "Error"; }

std::string EActionFailed::AnswerText() const { return TWebModul::ErrorAnswer(what()).second; }

void TWebModul::WebModuleException(const EWebModule& error, TWebResponse& response) {
  LogDebug("ENTER: WebModuleException");
  LogError(error.what());
  try {
    response.Reset();
    if (error.Encrypted()) {
      TEnvelopeCodec().WriteEncryptedResponse(error.AnswerText(), response);
    } else {
      response.ContentType = "text/plain; charset=utf-8";
      response.Content = error.AnswerText();
    }
    response.StatusCode = error.Status();
    response.ReasonPhrase = error.Reason();
  } catch (...) {
    response.Reset();
    response.StatusCode = 500;
    response.ContentType = "text/plain; charset=utf-8";
    response.Content = error.what();
  }
  LogDebug("Close Database Connection");
  plainQuery_.reset();
  Datenbank.Close();
  LogDebug("LEAVE: WebModuleException");
}

}  // namespace tarvo::server
