#include "server/host/ServiceSupervision.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>

#include <algorithm>

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "server/protocol/TarvoClient.h"

namespace tarvo::server {

namespace {

using Ms = std::chrono::milliseconds;

// Not an action of the web module: it answers 404 after the whole road of a
// request, without touching the database.
constexpr const char* kSelfCheckPath = "/watchdog-selbsttest";

// Before the listener first answered: how often to look.
constexpr Ms kStartupPoll{200};
// Longest self-check. A listener that takes longer to answer a request on
// loopback that needs no database (a module is waited for at most a
// second) serves nobody; and stopping never waits longer for a check.
constexpr Ms kCheckTimeout{5000};

}  // namespace

TServiceSupervision::Options TServiceSupervision::FromEnvironment() {
  Options o;
  o.Notify = [](const std::string& state) { return NotifyServiceManager(state); };
  o.WatchdogInterval = ServiceWatchdogInterval();
  return o;
}

TServiceSupervision::TServiceSupervision(ServerContext& context, Options options)
    : context_(context), options_(std::move(options)) {}

TServiceSupervision::~TServiceSupervision() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TServiceSupervision::Start() {
  if (thread_.joinable() || !options_.Notify) return;
  // A manager that does not listen makes the first message fail: nothing
  // to supervise for.
  if (!options_.Notify("STATUS=Starting")) return;
  thread_ = std::thread([this] { Run(); });
}

void TServiceSupervision::Stopping() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_all();
  // Not joined here: a check under way ends within its time-out, and the
  // destructor waits for it.
  if (options_.Notify) options_.Notify("STOPPING=1");
}

bool TServiceSupervision::Sleep(Ms d) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return stop_; });
}

bool TServiceSupervision::ListenerAnswers(int port, Ms timeout, std::string& why) {
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    const Poco::Timespan span(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    session.setTimeout(span, span, span);
    session.setKeepAlive(false);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, kSelfCheckPath, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Authorization",
                TTarvoClient("http://localhost", Konfiguration().Sicherheitsschluessel.get()).Authorization());
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    Poco::NullOutputStream discard;
    Poco::StreamCopier::copyStream(body, discard);
    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE) {
      why = "503 " + response.getReason();
      return false;
    }
    return true;
  } catch (const Poco::Exception& e) {
    why = e.displayText();
  } catch (const std::exception& e) {
    why = e.what();
  }
  return false;
}

void TServiceSupervision::Run() {
  const auto interval = std::chrono::duration_cast<Ms>(options_.WatchdogInterval);
  // Three checks per watchdog time: one check that fails or hangs for its
  // whole time-out does not yet cost the server its life.
  const Ms period = std::max(Ms(100), interval / 3);
  const Ms checkTimeout = interval.count() > 0 ? std::min(period, kCheckTimeout) : kCheckTimeout;
  bool ready = false;
  bool failing = false;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    const int port = context_.ListeningPort.load();
    std::string why = "the listener is stopped";
    const bool answers = port > 0 && ListenerAnswers(port, checkTimeout, why);
    if (answers && !ready) {
      ready = true;
      options_.Notify("READY=1\nSTATUS=Listening on port " + std::to_string(port));
      LogInfo("Service manager notified: ready, listening on port " + std::to_string(port));
      if (interval.count() == 0) return;
    }
    if (ready) {
      if (answers) {
        {
          std::lock_guard lock(mutex_);
          if (stop_) return;
        }
        options_.Notify("WATCHDOG=1");
        if (failing) LogInfo("Watchdog self-check: the listener answers again");
        failing = false;
      } else if (!failing) {
        failing = true;
        LogError("Watchdog self-check failed, no ping to the service manager: " + why);
      }
    }
    const Ms wait = ready ? period : kStartupPoll;
    const Ms spent = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - started);
    if (!Sleep(wait > spent ? wait - spent : Ms(0))) return;
  }
}

}  // namespace tarvo::server
