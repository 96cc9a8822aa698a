/*
 * Produces the Prometheus text exposition and the health JSON from the server context's metrics,
 * the configuration, the TLS context, the database attachment pool and the report spooler.
 * MetricsText writes every family through one Exposition, which appends straight into the caller's
 * string: HELP and TYPE lines first, then the samples. HealthJson copies each stored check result,
 * recomputes the states that depend on the present moment or on the current configuration, and
 * folds them into an overall status and an HTTP status. The actions and route handlers only pick
 * which of the two answers to fill in.
 */
#include "server/web/WebMonitor.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "server/protocol/JSONSupport.h"
#include "server/spool/Spooler.h"
#include "server/web/AttachmentPool.h"
#include "server/web/Routes.h"

namespace tarvo::server {
namespace {

using SysClock = std::chrono::system_clock;

// ---- Prometheus text ---------------------------------------------------------

class Exposition {
 public:
  // Only a reference is kept, so the string must outlive the Exposition.
  explicit Exposition(std::string& out) : out_(out) {}

  // The help text is written as given, without escaping.
  void Family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // name{labels} value; `labels` is the text inside the braces, already
  // escaped, or empty.
  template <class T>
  void Sample(std::string_view name, std::string_view labels, T value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    // Integers are printed exactly; any other type goes through AppendNumber as a double.
    if constexpr (std::is_integral_v<T>)
      out_ += std::to_string(value);
    else
      AppendNumber(static_cast<double>(value));
    out_ += '\n';
  }

  // A family of one sample without labels.
  template <class T>
  void Single(const char* name, const char* type, const char* help, T value) {
    Family(name, type, help);
    Sample(name, "", value);
  }

  // A histogram's samples: cumulative buckets, sum, count.
  template <const auto& Bounds>
  void Histogram(const std::string& name, const std::string& labels, const THistogram<Bounds>& h) {
    // Histogram labels are joined to "le" with a comma; without labels the bucket's label is "le"
    // alone.
    const std::string prefix = labels.empty() ? "" : labels + ",";
    uint64_t cumulative = 0;
    // Only the last bucket is "+Inf"; it alone does not read from Bounds.
    for (size_t i = 0; i < THistogram<Bounds>::kBuckets; ++i) {
      // Bucket counts of 2, 0 and 3 are written as 2, 2 and 5, as the format expects cumulative
      // counts.
      cumulative += h.Bucket(i);
      std::string le = prefix + "le=\"";
      if (i + 1 < THistogram<Bounds>::kBuckets) {
        char bound[32];
        // "%g" keeps the bound short, e.g. 0.25 as "0.25".
        std::snprintf(bound, sizeof bound, "%g", Bounds[i]);
        le += bound;
      } else {
        le += "+Inf";
      }
      le += '"';
      Sample(name + "_bucket", le, cumulative);
    }
    Sample(name + "_sum", labels, h.SumSeconds());
    // The count reuses the final cumulative value, so it always equals the "+Inf" bucket of the
    // same histogram.
    Sample(name + "_count", labels, cumulative);
  }

  void AppendNumber(double value) {
    // The shortest text that reads back as the same number.
    char text[40];
    // std::to_chars without a precision writes the shortest round-trip form, e.g. 0.1 as "0.1".
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out_.append(text, ec == std::errc() ? static_cast<size_t>(end - text) : 0);
    // If conversion fails, nothing from the buffer is appended and "NaN" is written in its place.
    if (ec != std::errc()) out_ += "NaN";
  }

 private:
  std::string& out_;
};

// A label value with the escapes of the text format (backslash, double
// quote, line feed).
std::string LabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only backslash, double quote and line feed are escaped; every other byte, CR included,
    // passes unchanged.
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// "major.minor" as major * 1000 + minor, for comparing versions in rules.
int64_t VersionCode(const std::string& version) {
  int major = 0, minor = 0;
  // sscanf returns how many numbers it read: "7.12.3" gives 7012, "7" leaves minor at 0 and gives
  // 7000, and text without a leading number gives 0.
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) < 1) return 0;
  return int64_t(major) * 1000 + minor;
}

// Fractional seconds since the epoch, as a double.
double Seconds(SysClock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

const char* OnOff(bool b) { return b ? "on" : "off"; }

}  // namespace

std::string MetricsText(ServerContext& context) {
  TServerMetrics& m = context.Metrics;
  const TKonfiguration& k = Konfiguration();
  std::string out;
  // The reserve only saves reallocations while appending; the text may grow beyond it.
  out.reserve(48 * 1024);
  Exposition e(out);

  // ---- identity and settings
  const std::string version = k.GetAppVersion();
  e.Family("tarvo_build_info", "gauge", "The running tarvoserver's version (always 1).");
  e.Sample("tarvo_build_info", "version=\"" + LabelValue(version) + "\"", 1);
  e.Single("tarvo_build_version_code", "gauge", "The running version as major * 1000 + minor, for comparisons.",
           VersionCode(version));
  {
    // Numeric settings need no escaping; the port text is the only label value here passed through
    // LabelValue.
    std::string labels = "db_pool=\"" + std::string(OnOff(k.DbPool.get())) + "\"";
    labels += ",report_pool=\"" + std::to_string(k.FReportPool.get()) + "\"";
    labels += ",report_jobs=\"" + std::to_string(k.FReportJobs.get()) + "\"";
    labels += ",report_timeout_seconds=\"" + std::to_string(k.FReportTimeout.get()) + "\"";
    labels += ",events=\"" + std::string(OnOff(k.Events.get())) + "\"";
    labels += ",dev_mode=\"" + std::string(OnOff(k.DevMode.get())) + "\"";
    labels += ",web_modules=\"" + std::to_string(m.ModulesMax.Get()) + "\"";
    labels += ",peer_connections=\"" + std::to_string(m.PeerConnectionsMax.Get()) + "\"";
    labels += ",body_bytes=\"" + std::to_string(m.BodyBytesMax.Get()) + "\"";
    labels += ",port=\"" + LabelValue(k.TarvoServerPort.get()) + "\"";
    e.Family("tarvo_settings_info", "gauge", "The settings that shape the bridge's behaviour, as labels (always 1).");
    e.Sample("tarvo_settings_info", labels, 1);
  }
  e.Single("tarvo_start_time_seconds", "gauge", "When the server started, in seconds since the Unix epoch.",
           Seconds(m.Started()));

  // ---- HTTPS
  const std::shared_ptr<const TTlsContext> tls = context.Tls.Get();
  e.Single("tarvo_https_enabled", "gauge", "1 while the listener speaks HTTPS, 0 for plain HTTP.", tls ? 1 : 0);
  if (tls) {
    e.Family("tarvo_https_certificate_info", "gauge", "The served certificate's subject and issuer (always 1).");
    e.Sample("tarvo_https_certificate_info",
             "subject=\"" + LabelValue(tls->Certificate().Subject) + "\",issuer=\"" +
                 LabelValue(tls->Certificate().Issuer) + "\"",
             1);
    e.Single("tarvo_https_certificate_expiry_seconds", "gauge",
             "When the served certificate ends, in seconds since the Unix epoch.",
             Seconds(tls->Certificate().NotAfter));
  }

  // ---- HTTP
  const std::vector<TRoute>& table = RouteTable();
  // The label is "other" only for an index at or past the table's end; otherwise it is that
  // route's path.
  auto routeLabel = [&](size_t r) {
    return std::string("route=\"") + (r < table.size() ? LabelValue(table[r].Path) : std::string("other")) + "\"";
  };
  std::vector<size_t> routes;
  // Listed routes stop below kUnmatchedRoute so that the unmatched slot, appended next, appears
  // only once.
  for (size_t r = 0; r < table.size() && r < TServerMetrics::kUnmatchedRoute; ++r) routes.push_back(r);
  routes.push_back(TServerMetrics::kUnmatchedRoute);

  e.Family("tarvo_http_requests_total", "counter",
           "Answered HTTP requests by route and status class (9xx: the protocol's 950/951).");
  // A sample is written for every route and status class, zeros included, so the series exist
  // before any traffic arrives.
  for (size_t r : routes)
    for (size_t c = 0; c < TServerMetrics::kStatusClasses; ++c)
      e.Sample("tarvo_http_requests_total",
               routeLabel(r) + ",status_class=\"" + TServerMetrics::StatusClassLabel(c) + "\"", m.Requests(r, c));
  e.Family("tarvo_http_request_duration_seconds", "histogram",
           "Server time of a request, from the end of its head to the end of its answer.");
  for (size_t r : routes) e.Histogram("tarvo_http_request_duration_seconds", routeLabel(r), m.Latency(r));

  e.Family("tarvo_http_refusals_total", "counter",
           "Requests refused by the listener: unauthorized (401), timeout (408), too_large (413), busy and "
           "peer_limit (503), bad_framing (400).");
  // The loop runs up to kCount, so every TRefusal value gets its own sample.
  for (size_t i = 0; i < static_cast<size_t>(TRefusal::kCount); ++i) {
    const auto r = static_cast<TRefusal>(i);
    e.Sample("tarvo_http_refusals_total", std::string("reason=\"") + RefusalLabel(r) + "\"", m.Refusals(r));
  }
  // A relaxed load is a point-in-time read; the metrics are read one after another, not as one
  // consistent snapshot.
  e.Single("tarvo_http_connections_open", "gauge", "Open HTTP connections.",
           context.OpenConnections.load(std::memory_order_relaxed));
  e.Single("tarvo_http_connections_in_head", "gauge", "Connections whose request head has not arrived yet.",
           m.ConnectionsInHead.Get());
  e.Single("tarvo_web_modules_busy", "gauge", "Web modules running a request.", m.ModulesBusy.Get());
  e.Single("tarvo_web_modules_max", "gauge", "Web modules that may run at once.", m.ModulesMax.Get());
  e.Single("tarvo_web_module_waits_total", "counter", "Requests that found every web module busy and waited.",
           m.ModuleWaits.Get());

  // ---- database attachments
  const std::shared_ptr<TAttachmentPool> pool = context.Attachments;
  // Without a pool, every attachment gauge and counter reads 0.
  e.Single("tarvo_db_attachments_in_use", "gauge", "Database attachments held by requests.",
           pool ? pool->InUseCount() : size_t(0));
  e.Single("tarvo_db_attachments_idle", "gauge", "Idle pooled database attachments.",
           pool ? pool->IdleCount() : size_t(0));
  e.Single("tarvo_db_attachments_max", "gauge", "Database attachments the pool hands out at most.",
           TAttachmentPool::kMaxAttachments);
  e.Single("tarvo_db_attachments_opened_total", "counter", "Database attachments made by the pool.",
           pool ? pool->OpenedCount() : uint64_t(0));
  e.Single("tarvo_db_attachments_closed_total", "counter", "Database attachments detached by the pool.",
           pool ? pool->ClosedCount() : uint64_t(0));
  e.Single("tarvo_db_attachments_dead_total", "counter",
           "Pooled attachments found dead (server restarted, attachment killed) and replaced.",
           pool ? pool->DeadCount() : uint64_t(0));

  const TCheckResult db = m.Check(TCheck::Database);
  // Any state other than exactly "ok" counts as down.
  e.Single("tarvo_database_up", "gauge", "1 when the last background check reached the database.",
           db.State == "ok" ? 1 : 0);
  e.Single("tarvo_database_check_duration_seconds", "gauge", "Duration of the last background database check.",
           std::chrono::duration<double>(db.Duration).count());
  e.Family("tarvo_database_check_timestamp_seconds", "gauge",
           "When the last background database check ran (0: not yet).");
  // A never-run check has a zero time_point and is exported as 0, not as the epoch's seconds.
  e.Sample("tarvo_database_check_timestamp_seconds", "",
           db.LastRun == SysClock::time_point{} ? 0.0 : Seconds(db.LastRun));

  // ---- report jobs
  const std::shared_ptr<TSpooler> spooler = context.Spooler;
  // Total and busy are read in two separate calls, so busy can briefly exceed total.
  const int total = spooler ? spooler->TotalJobs() : 0;
  const int busy = spooler ? spooler->BusySlots() : 0;
  e.Single("tarvo_report_slots", "gauge", "Report slots of the running spooler (0: stopped).",
           spooler ? spooler->SlotCount() : 0);
  e.Single("tarvo_report_jobs_running", "gauge", "Report jobs running (slots with a job).", busy);
  e.Single("tarvo_report_jobs_queued", "gauge", "Report jobs admitted and waiting for their slot.",
           std::max(total - busy, 0));
  e.Single("tarvo_report_jobs_refused_total", "counter", "Report jobs not admitted (pool full or spooler stopped).",
           m.ReportRefused.Get());
  e.Single("tarvo_report_jobs_failed_total", "counter", "Admitted report jobs that ended with an error.",
           m.ReportFailed.Get());
  e.Single("tarvo_report_jobs_timed_out_total", "counter", "Report workers ended at REPORT-TIMEOUT.",
           m.ReportTimedOut.Get());
  e.Single("tarvo_report_cache_hits_total", "counter", "Report jobs answered from the cache.", m.ReportCacheHits.Get());
  e.Family("tarvo_report_job_duration_seconds", "histogram",
           "Duration of admitted report jobs, waiting for the slot included.");
  e.Histogram("tarvo_report_job_duration_seconds", "", m.ReportSeconds);

  // ---- events
  e.Single("tarvo_events_received_total", "counter",
           "Database events taken up for forwarding (alerts, change-log polls, heartbeats).", m.EventsReceived.Get());
  e.Single("tarvo_events_forwarded_total", "counter", "Event submissions the platform accepted.",
           m.EventsForwarded.Get());
  e.Single("tarvo_events_failed_total", "counter", "Event submissions the platform refused or did not answer.",
           m.EventsFailed.Get());
  e.Single("tarvo_events_dropped_total", "counter",
           "Events never submitted (no Mandant, submission queue full, processing failed).", m.EventsDropped.Get());
  e.Single("tarvo_events_queue_length", "gauge", "Event submissions queued or running.", m.EventsQueued.Get());
  e.Single("tarvo_events_listener_up", "gauge", "1 while the event listener is registered and healthy.",
           m.EventsListenerUp.Get());
  e.Single("tarvo_events_enabled", "gauge", "1 when EVENTS asks for the event listener.", k.Events.get() ? 1 : 0);
  e.Single("tarvo_events_reconnects_total", "counter", "Reconnects of the event listener by its guard.",
           m.EventsReconnects.Get());

  // ---- process
  const ProcessFigures p = ReadProcessFigures();
  auto processGauge = [&](const char* name, const char* type, const char* help, double value) {
    // A negative value marks a figure the platform could not read; its whole family, HELP and TYPE
    // included, is then left out.
    if (value < 0) return;
    e.Family(name, type, help);
    e.Sample(name, "", value);
  };
  processGauge("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.",
               p.StartTimeSeconds);
  processGauge("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               p.CpuSeconds);
  processGauge("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               static_cast<double>(p.ResidentBytes));
  processGauge("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               static_cast<double>(p.VirtualBytes));
  processGauge("process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(p.OpenFiles));
  processGauge("process_max_fds", "gauge", "Maximum number of open file descriptors.", static_cast<double>(p.MaxFiles));
  processGauge("process_threads", "gauge", "Number of OS threads in the process.", static_cast<double>(p.Threads));
  return out;
}

// ---- health ------------------------------------------------------------------

namespace {

std::string IsoTime(SysClock::time_point t) {
  // Whole seconds go through gmtime_r, and the milliseconds come from the remainder, giving UTC
  // text such as "2000-01-01T00:00:00.250Z".
  const std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

void AppendTimeOrNull(std::string& out, SysClock::time_point t) {
  // A zero time_point means the event never happened and is written as JSON null.
  if (t == SysClock::time_point{})
    out += "null";
  else
    AppendJsonString(out, IsoTime(t));
}

bool Recent(SysClock::time_point t, SysClock::time_point now) {
  // A zero time_point is never recent; otherwise the time must lie within kRecent before now.
  return t != SysClock::time_point{} && now - t < TServerMetrics::kRecent;
}

void AppendCheck(std::string& out, const char* name, const TCheckResult& c) {
  AppendJsonString(out, name);
  out += ":{\"state\":";
  AppendJsonString(out, c.State);
  out += ",\"last_run\":";
  AppendTimeOrNull(out, c.LastRun);
  char ms[32];
  // Milliseconds with three decimals, e.g. 1.5 ms as "1.500".
  std::snprintf(ms, sizeof ms, "%.3f", std::chrono::duration<double, std::milli>(c.Duration).count());
  out += ",\"duration_ms\":";
  out += ms;
  out += ",\"last_error\":";
  if (c.LastError.empty())
    out += "null";
  else
    AppendJsonString(out, c.LastError);
  out += ",\"last_error_at\":";
  AppendTimeOrNull(out, c.LastErrorAt);
  out += '}';
}

}  // namespace

std::string HealthJson(ServerContext& context, int& status) {
  TServerMetrics& m = context.Metrics;
  const TKonfiguration& k = Konfiguration();
  const SysClock::time_point now = SysClock::now();

  TCheckResult database = m.Check(TCheck::Database);

  TCheckResult listener = m.Check(TCheck::Listener);
  // A nonzero last-request time, stored as nanoseconds since the epoch, replaces the listener
  // check's own run time and duration.
  if (const int64_t at = m.LastRequestAtNs()) {
    listener.LastRun =
        SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(at)));
    listener.Duration = std::chrono::nanoseconds(m.LastRequestNs());
  }
  // The listener's state depends only on whether an error was recorded recently.
  listener.State = Recent(listener.LastErrorAt, now) ? "degraded" : "ok";

  TCheckResult events = m.Check(TCheck::Events);
  // Precedence: a recent error marks it degraded even with events switched off; otherwise, with
  // events off it is "off", and with events on its state follows whether the listener is up.
  if (Recent(events.LastErrorAt, now))
    events.State = "degraded";
  else if (!k.Events.get())
    events.State = "off";
  else
    events.State = m.EventsListenerUp.Get() ? "ok" : "degraded";

  TCheckResult spooler = m.Check(TCheck::Spooler);
  const std::shared_ptr<TSpooler> pool = context.Spooler;
  // No spooler means "off"; a stopped one is degraded whatever its error history.
  if (!pool)
    spooler.State = "off";
  else if (pool->Stopped())
    spooler.State = "degraded";
  else
    spooler.State = Recent(spooler.LastErrorAt, now) ? "degraded" : "ok";

  // The platform check is reported with its state as stored.
  TCheckResult platform = m.Check(TCheck::Platform);

  // The served certificate: "degraded" within fourteen days of its end.
  TCheckResult https;
  https.State = "off";
  if (const std::shared_ptr<const TTlsContext> tls = context.Tls.Get()) {
    https.State = "ok";
    if (tls->ExpiresSoon(now)) {
      https.State = "degraded";
      https.LastError = "certificate " + tls->Certificate().Subject + " expires at " + tls->NotAfterText();
      https.LastErrorAt = now;
    }
  }

  const char* overall = "ok";
  // A failing database decides alone; otherwise any degraded check, or a database state other than
  // "ok", makes the whole degraded.
  if (database.State == "failing") {
    overall = "failing";
  } else {
    for (const TCheckResult* c : {&database, &listener, &events, &spooler, &platform, &https})
      if (c->State == "degraded" || (c == &database && c->State != "ok")) overall = "degraded";
  }
  // Only "failing" answers 503, so a degraded server still answers 200.
  status = std::string_view(overall) == "failing" ? 503 : 200;

  std::string out;
  out.reserve(1024);
  out += "{\"status\":";
  AppendJsonString(out, overall);
  out += ",\"version\":";
  AppendJsonString(out, k.GetAppVersion());
  out += ",\"started\":";
  AppendJsonString(out, IsoTime(m.Started()));
  out += ",\"uptime_s\":";
  // Uptime is truncated to whole seconds.
  out += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - m.Started()).count());
  out += ",\"checks\":{";
  // This array fixes the order of the keys in the "checks" object.
  const std::pair<const char*, const TCheckResult*> checks[] = {{"database", &database}, {"listener", &listener},
                                                                {"events", &events},     {"spooler", &spooler},
                                                                {"platform", &platform}, {"https", &https}};
  for (size_t i = 0; i < std::size(checks); ++i) {
    if (i > 0) out += ',';
    AppendCheck(out, checks[i].first, *checks[i].second);
  }
  out += "}}";
  return out;
}

// ---- actions -----------------------------------------------------------------

void AnswerHealth(ServerContext& context, TWebResponse& response) {
  // The initial 200 is only a default; HealthJson always sets the status.
  int status = 200;
  response.Content = HealthJson(context, status);
  response.StatusCode = status;
  response.ContentType = kHealthContentType;
}

void AnswerMetrics(ServerContext& context, TWebResponse& response) {
  response.Content = MetricsText(context);
  response.StatusCode = 200;
  response.ContentType = kMetricsContentType;
}

// The request is not read; the answer depends only on the server context.
void TMonitorActions::WebModulV2HealthHandlerAction(const TWebRequest&, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2HealthHandlerAction");
  AnswerHealth(context_, response);
  LogDebug("LEAVE: WebModulV2HealthHandlerAction");
}

void TMonitorActions::WebModulV2MetricsHandlerAction(const TWebRequest&, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2MetricsHandlerAction");
  AnswerMetrics(context_, response);
  LogDebug("LEAVE: WebModulV2MetricsHandlerAction");
}

void V2HealthHandler(TActionRequest& request) {
  // A temporary family is built on the request object and used for this one action.
  TMonitorActions(request).WebModulV2HealthHandlerAction(request.Request, request.Response);
}

void V2MetricsHandler(TActionRequest& request) {
  TMonitorActions(request).WebModulV2MetricsHandlerAction(request.Request, request.Response);
}

}  // namespace tarvo::server
