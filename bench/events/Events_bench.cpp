// Database events to the web platform, end to end over loopback:
//
// BM_CommitToPlatform: from the commit of a transaction that posts an event
//   to the test platform's receipt of the GET, beside the database layer's
//   own alert delivery of the same post (a listener of its own, registered
//   at the same time) - the difference is what the forwarding adds.
// BM_Burst/0: 5,000 posts in one transaction; /1: in 5,000 transactions;
//   /2: in 5,000 transactions with a platform that does not answer. The
//   forwarder's calls run on a Qt event loop thread (the stand-in for the
//   GUI thread); a probe thread posts to that loop every 2 ms and records
//   how late its calls run. Figures: deliveries (sum of the counts that
//   reached the platform), drops, the loop's worst latency, memory before,
//   at peak and after (after malloc_trim; before and after a second burst,
//   the first one having brought up what lives as long as the process), the
//   loop's worst latency while idle as the baseline, and for /2 whether the
//   HTTP listener still answers. The in-process test platform keeps every
//   request it records (platform_records), which counts in the memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "bench/server/BenchSupport.h"
#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoEvents.h"
#include "common/IBTarvoQuery.h"
#include "common/Konfiguration.h"
#include "common/testing/TestDatabase.h"
#include "server/host/EventForwarder.h"
#include "tools/testplatform/TestPlatform.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::TEventForwarder;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A Qt event loop on a thread of its own, standing in for the GUI thread.
class GuiThread {
 public:
  GuiThread() {
    thread_.start();
    target_.moveToThread(&thread_);
  }
  ~GuiThread() {
    QObject* target = &target_;
    QThread* home = QCoreApplication::instance()->thread();
    Call([target, home] { target->moveToThread(home); });
    thread_.quit();
    thread_.wait();
  }
  void Post(std::function<void()> call) { QMetaObject::invokeMethod(&target_, std::move(call), Qt::QueuedConnection); }
  void Call(std::function<void()> call) {
    QMetaObject::invokeMethod(&target_, std::move(call), Qt::BlockingQueuedConnection);
  }

 private:
  QThread thread_;
  QObject target_;
};

struct Setup {
  testing::TestDatabase db;
  testplatform::TTestPlatform platform;
  server::ServerContext context;
  GuiThread gui;
  std::unique_ptr<TEventForwarder> forwarder;

  explicit Setup(const std::string& names) {
    auto& k = Konfiguration();
    k.Events = true;
    k.EventsNames = names;
    k.Datenbankpfad = db.ConnectionString();
    k.DevMode = false;
    k.FWebplattformURL = platform.HttpUrl();
    db.Execute("INSERT INTO FIRMENSTAMM (NR, DATAVERS) VALUES (1, 1)");
    db.Execute("INSERT INTO T_KONFIGURATION (KATEGORIE, BEREICH, WERT) VALUES ('Webplattform', 'MANDANT', 'M1')");
    TEventForwarder::Hooks hooks;
    hooks.RunOnGuiThread = [this](std::function<void()> call) { gui.Post(std::move(call)); };
    hooks.ServerActive = [] { return true; };
    hooks.RefreshUI = [] {};
    gui.Call([&] {
      forwarder = std::make_unique<TEventForwarder>(context, std::move(hooks));
      forwarder->StartEventListener();
    });
  }
  ~Setup() {
    gui.Call([&] { forwarder.reset(); });
  }
};

long CountOf(const std::string& target) {
  const auto at = target.find("&count=");
  return at == std::string::npos ? 0 : std::atol(target.c_str() + at + 7);
}

void BM_CommitToPlatform(benchmark::State& state) {
  Setup s("BENCH");
  std::mutex m;
  std::condition_variable cv;
  Clock::time_point layerAt{}, platformAt{};
  s.platform.SetRequestObserver([&](const testplatform::RecordedRequest& r) {
    if (r.Target.find("event=BENCH") == std::string::npos) return;
    std::lock_guard lock(m);
    platformAt = Clock::now();
    cv.notify_all();
  });
  db::TIBREventListener layer(s.db.ConnectionString(), {"BENCH"}, [&](const std::string&, long) {
    std::lock_guard lock(m);
    layerAt = Clock::now();
    cv.notify_all();
  });
  layer.Start();
  db::TIBRDATABASE poster;
  poster.SetDatabaseName(s.db.ConnectionString());
  poster.Open();
  db::TIBRQuery post(poster);
  post.SetSQL("EXECUTE BLOCK AS BEGIN POST_EVENT 'BENCH'; END");

  std::vector<double> layerMs, forwardedMs, addedMs;
  for (auto _ : state) {
    {
      std::lock_guard lock(m);
      layerAt = platformAt = {};
    }
    post.ExecSQL();
    const auto t0 = Clock::now();
    poster.Commit();
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 10s, [&] { return layerAt != Clock::time_point{} && platformAt != Clock::time_point{}; })) {
      state.SkipWithError("an event did not arrive");
      break;
    }
    layerMs.push_back(Ms(layerAt - t0));
    forwardedMs.push_back(Ms(platformAt - t0));
    addedMs.push_back(Ms(platformAt - layerAt));
    lock.unlock();
    // Let the submission finish before the next post.
    while (s.forwarder->Tasks() != 0) std::this_thread::sleep_for(100us);
  }
  state.counters["layer_ms"] = bench_server::Median(layerMs);
  state.counters["platform_ms"] = bench_server::Median(forwardedMs);
  state.counters["added_ms"] = bench_server::Median(addedMs);
}
BENCHMARK(BM_CommitToPlatform)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

bool HttpAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, 0) > 0) {
      char buf[16] = {};
      ok = ::recv(fd, buf, sizeof buf - 1, 0) > 0 && std::string(buf).rfind("HTTP/1.", 0) == 0;
    }
  }
  ::close(fd);
  return ok;
}

void BM_Burst(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  constexpr int kPosts = 5000;
  for (auto _ : state) {
    state.PauseTiming();
    Setup s("BURST");
    std::string url;
    auto web = bench_server::StartWebServer(s.context, "k", s.db.ConnectionString(), url);
    if (mode == 2) s.platform.SetBehaviour(testplatform::kEventPath, testplatform::Behaviour::NoAnswer());
    db::TIBRDATABASE poster;
    poster.SetDatabaseName(s.db.ConnectionString());
    poster.Open();
    db::TIBRQuery post(poster);
    auto burst = [&] {
      if (mode == 0) {
        post.SetSQL(
            "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 5000) DO BEGIN "
            "POST_EVENT 'BURST'; I = I + 1; END END");
        post.ExecSQL();
        poster.Commit();
      } else {
        post.SetSQL("EXECUTE BLOCK AS BEGIN POST_EVENT 'BURST'; END");
        for (int i = 0; i < kPosts; ++i) {
          post.ExecSQL();
          poster.Commit();
        }
      }
    };
    auto deliveredCount = [&] {
      long n = 0;
      for (const auto& r : s.platform.RequestsTo(testplatform::kEventPath)) n += CountOf(r.Target);
      return n;
    };
    // A first burst brings up what stays for the life of the process (the
    // pool's threads and their allocator arenas, the TLS and HTTP state);
    // the figures are taken over the second one.
    long warmDelivered = 0;
    if (mode != 2) {
      burst();
      const auto until = Clock::now() + 120s;
      while (Clock::now() < until && (deliveredCount() < kPosts || s.forwarder->Tasks() != 0))
        std::this_thread::sleep_for(5ms);
      warmDelivered = deliveredCount();
    }
    malloc_trim(0);
    const long rssBefore = bench_server::StatusKb(::getpid(), "VmRSS:");

    std::atomic<bool> probing{true};
    std::atomic<double> worstMs{0};
    std::atomic<long> rssPeak{rssBefore};
    std::thread probe([&] {
      while (probing) {
        const auto sent = Clock::now();
        s.gui.Post([&worstMs, sent] {
          const double late = Ms(Clock::now() - sent);
          double w = worstMs.load();
          while (late > w && !worstMs.compare_exchange_weak(w, late)) {
          }
        });
        const long rss = bench_server::StatusKb(::getpid(), "VmRSS:");
        if (rss > rssPeak) rssPeak = rss;
        std::this_thread::sleep_for(2ms);
      }
    });

    // The loop's latency with nothing to do, as the baseline.
    std::this_thread::sleep_for(500ms);
    const double idleWorstMs = worstMs.exchange(0);
    state.ResumeTiming();
    burst();
    long delivered = 0;
    const auto deadline = Clock::now() + 120s;
    bool answering = true;
    if (mode == 2) {
      // Wait until the alerts have been processed: all queued or dropped.
      std::this_thread::sleep_for(1s);
      s.gui.Call([] {});
      answering = HttpAnswers(web->Port());
    } else {
      while (Clock::now() < deadline) {
        delivered = deliveredCount() - warmDelivered;
        if (delivered >= kPosts || (s.forwarder->Dropped() > 0 && s.forwarder->Tasks() == 0)) break;
        std::this_thread::sleep_for(5ms);
      }
    }
    state.PauseTiming();
    probing = false;
    probe.join();
    const long dropped = s.forwarder->Dropped();
    const int pending = s.forwarder->Tasks();
    malloc_trim(0);
    const long rssAfter = bench_server::StatusKb(::getpid(), "VmRSS:");
    s.platform.Release();
    web.reset();
    s.gui.Call([&] { s.forwarder.reset(); });
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["pending_at_end"] = pending;
    state.counters["gui_worst_ms"] = worstMs.load();
    state.counters["gui_idle_worst_ms"] = idleWorstMs;
    state.counters["platform_records"] = static_cast<double>(s.platform.Requests().size());
    state.counters["rss_before_kb"] = static_cast<double>(rssBefore);
    state.counters["rss_peak_kb"] = static_cast<double>(rssPeak.load());
    state.counters["rss_after_kb"] = static_cast<double>(rssAfter);
    state.counters["http_answers"] = answering ? 1 : 0;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Burst)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The forwarder logs at error level only, as a production server would.
  const std::string log = "/tmp/tarvo-events-bench-" + std::to_string(::getpid()) + ".log";
  tarvo::TDXLogger::Initialize(log);
  tarvo::Konfiguration().BasisPfad = std::filesystem::temp_directory_path().string() + "/";
  tarvo::Konfiguration().ErrorLog = true;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarvo::TDXLogger::Finalize();
  ::unlink(log.c_str());
  return 0;
}
