// The window's status bar and "/v2/metrics" show the same figures: both
// read the server's one set of counters.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <map>
#include <sstream>

#include "common/testing/MetricSamples.h"
#include "server/host/Haupt.h"
#include "server/spool/Spooler.h"
#include "server/web/WebMonitor.h"
#include "support/HostTestSupport.h"

namespace tarvo::server {
namespace {

// Turns the metrics text into a map from sample name to value.
std::map<std::string, double> Samples(const std::string& text) { return tarvo::testing::MetricSamples(text); }

TEST(MonitorFigures, StatusBarAndMetricsAgree) {
  hosttest::TempFolder folder;
  const int port = hosttest::FreePort();
  hosttest::WriteFile(folder.Path() + "tarvoserver.ini", "TARVO-SERVER-PORT=" + std::to_string(port) +
                                                             "\r\nDATENBANKPFAD=localhost/3050:/tmp/demo.fdb\r\n");
  THauptForm form(folder.Path(), {});
  form.ButtonStart->click();
  ASSERT_TRUE(form.Host().Active());
  {
    // Two held connections, so the expected count is 2.
    hosttest::HeldConnection a(port), b(port);
    ASSERT_TRUE(hosttest::WaitFor([&] { return form.Host().Connections() == 2; }));
    // Two event submissions in progress.
    form.Context().Metrics.EventsQueued.Add(2);
    // Called directly, because no posted refresh event is processed in this test.
    form.RefreshUI();
    auto s = Samples(MetricsText(form.Context()));
    EXPECT_EQ(s["tarvo_http_connections_open"], 2);
    EXPECT_EQ(form.Statuszeile[2]->text(), "Verbindungen: 2");
    EXPECT_EQ(s["tarvo_events_queue_length"], 2);
    EXPECT_EQ(form.Statuszeile[3]->text(), "Events: 2");
    // Built from the two report samples, so the label must match whatever they hold; 0 and 0 give
    // "Reports: 0 / 0".
    const std::string reports = "Reports: " + std::to_string(static_cast<int>(s["tarvo_report_jobs_running"])) + " / " +
                                std::to_string(static_cast<int>(s["tarvo_report_jobs_queued"]));
    EXPECT_EQ(form.Statuszeile[4]->text().toStdString(), reports);
    // Takes the 2 back, so the later check finds "Events: 0".
    form.Context().Metrics.EventsQueued.Add(-2);
  }
  ASSERT_TRUE(hosttest::WaitFor([&] { return form.Host().Connections() == 0; }));
  form.RefreshUI();
  EXPECT_EQ(Samples(MetricsText(form.Context()))["tarvo_http_connections_open"], 0);
  EXPECT_EQ(form.Statuszeile[2]->text(), "Verbindungen: 0");
  EXPECT_EQ(form.Statuszeile[3]->text(), "Events: 0");
}

}  // namespace
}  // namespace tarvo::server
