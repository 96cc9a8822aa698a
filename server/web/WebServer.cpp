// The listener's lifecycle: binds the port, starts the head phase (one
// thread that accepts and reads request heads, HeadPhase.h) and hands
// admitted requests to worker threads (TExchange on TWorkerPool); Stop ends
// them in order.
#include "server/web/WebServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "server/web/AttachmentPool.h"
#include "server/web/Exchange.h"
#include "server/web/HeadPhase.h"
#include "server/web/Listener.h"
#include "server/web/TlsContext.h"

namespace tarvo::server {
namespace {

class Logger : public TLevelLogger {};

int ParsePort(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  while (!t.empty() && t.back() == ' ') t.pop_back();
  int port = -1;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (ec != std::errc() || p != t.data() + t.size() || port < 0 || port > 65535)
    throw EListenerStart("'" + text + "' is not a valid integer value", EListenerStart::Reason::Other);
  return port;
}

}  // namespace

struct TWebServer::Impl {
  Impl(ServerContext& c, const TListenerLimits& l) : listener(c, l) {}
  TListener listener;
  std::unique_ptr<Poco::Net::ServerSocket> socket;
  std::unique_ptr<THeadPhase> heads;
  int port = 0;
  mutable std::mutex mutex;
};

TWebServer::TWebServer(ServerContext& context, TListenerLimits limits)
    : impl_(std::make_unique<Impl>(context, limits)) {}

TWebServer::~TWebServer() { Stop(); }

void TWebServer::Start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->heads) return;
  const int port = ParsePort(Konfiguration().TarvoServerPort.get());
  TListener& listener = impl_->listener;
  // The certificate is checked before the port is bound: a listener that
  // cannot speak HTTPS does not start at all.
  std::shared_ptr<const TTlsContext> tls;
  if (Konfiguration().HttpsConfigured())
    tls = TTlsContext::Load(Konfiguration().HttpsZertifikat.get(), Konfiguration().HttpsSchluessel.get());
  listener.context.Tls.Set(tls);
  try {
    auto socket = std::make_unique<Poco::Net::ServerSocket>();
    socket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port)), true, false);
    socket->listen(1024);
    // The head phase takes connections only when they are there.
    socket->setBlocking(false);
    {
      std::lock_guard book(listener.mutex);
      listener.stopping = false;
    }
    listener.refusedPeers = 0;
    listener.modules.ResetFigures();
    // The attachment pool is in place before the first connection is
    // accepted: requests read it from their own threads. Its housekeeping
    // checks the database for the health answer and the metrics.
    ServerContext& context = listener.context;
    TServerMetrics& metrics = context.Metrics;
    if (!context.Attachments) context.Attachments = std::make_shared<TAttachmentPool>();
    context.Attachments->SetCheckListener([&metrics](bool ok, std::chrono::nanoseconds took, const std::string& error) {
      metrics.DatabaseChecked(ok, took, error);
    });
    context.Attachments->Start();
    metrics.ModulesMax.Set(kMaxBusyModules);
    metrics.PeerConnectionsMax.Set(listener.limits.MaxConnectionsPerPeer);
    metrics.BodyBytesMax.Set(static_cast<int64_t>(listener.limits.MaxBodyBytes));
    auto heads = std::make_unique<THeadPhase>(listener, socket->impl()->sockfd());
    heads->Start();
    impl_->port = socket->address().port();
    impl_->socket = std::move(socket);
    impl_->heads = std::move(heads);
  } catch (const Poco::Exception& e) {
    // The socket layer keeps the system's error number as the code.
    const int code = e.code();
    throw EListenerStart(e.displayText(), code == EADDRINUSE                ? EListenerStart::Reason::PortTaken
                                          : code == EACCES || code == EPERM ? EListenerStart::Reason::PortForbidden
                                                                            : EListenerStart::Reason::Other);
  }
}

std::shared_ptr<const TTlsContext> TWebServer::ReloadTls() {
  std::lock_guard lock(impl_->mutex);
  ServerContext& context = impl_->listener.context;
  if (!impl_->heads || !context.Tls.Get()) return nullptr;
  auto tls = TTlsContext::Load(Konfiguration().HttpsZertifikat.get(), Konfiguration().HttpsSchluessel.get());
  context.Tls.Set(tls);
  return tls;
}

void TWebServer::Stop() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->heads) return;
  TListener& listener = impl_->listener;
  // No new connections; those still sending their heads end now.
  impl_->heads->Stop();
  impl_->heads.reset();
  impl_->socket->close();
  impl_->socket.reset();
  {
    std::unique_lock book(listener.mutex);
    listener.stopping = true;
    // Requests still reading their bodies end now; running ones get the
    // grace time to be answered, then theirs end too.
    for (TExchange* e : listener.exchanges)
      if (!e->Working()) e->Abort();
    if (!listener.closed.wait_for(book, listener.limits.StopGrace, [&] { return listener.exchanges.empty(); })) {
      Logger().LogInfo("Stopping Server: ending " + std::to_string(listener.exchanges.size()) +
                       " connections that did not finish in time");
      for (TExchange* e : listener.exchanges) e->Abort();
    }
  }
  // A worker still inside a database call finishes it first.
  listener.workers.Stop();
  listener.statusPage.Stop();
  listener.modules.Clear();
  // Every pooled attachment goes, so the database can be shut down.
  if (listener.context.Attachments) listener.context.Attachments->Stop();
  impl_->port = 0;
  listener.context.Tls.Set(nullptr);
}

bool TWebServer::Active() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heads != nullptr;
}

int TWebServer::Port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

int TWebServer::PeakBusyModules() const { return impl_->listener.modules.Peak(); }

int TWebServer::RefusedRequests() const { return impl_->listener.modules.Refused(); }

int TWebServer::WaitingRequests() const { return impl_->listener.modules.Waiting(); }

int TWebServer::RefusedPeerConnections() const { return impl_->listener.refusedPeers.load(); }

int64_t TWebServer::HeldAttachmentId() const {
  const std::shared_ptr<TAttachmentPool> attachments = impl_->listener.context.Attachments;
  return attachments ? attachments->HeldAttachmentId() : 0;
}

}  // namespace tarvo::server
