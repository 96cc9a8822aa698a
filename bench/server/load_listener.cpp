// Load clients against the listener of a server process (tarvo_webserver_host
// on a throwaway database), each scenario printing its figures:
//
//   load_listener upload [COUNT] [MB]   COUNT clients without credentials each
//                                       upload MB megabytes to
//                                       "/v2/executestream"; prints the
//                                       server's peak memory growth
//   load_listener slow [COUNT]          COUNT clients that dribble half a
//                                       header (one byte a second, from
//                                       127.0.0.2-127.0.0.9); prints the
//                                       latency of normal one-row queries
//                                       meanwhile
//   load_listener retry [COUNT] [SEC]   COUNT clients sending one-row queries,
//                                       retrying at once after a 503;
//                                       prints successful requests and 503
//                                       answers per second
//   load_listener query [COUNT] [SEC]   COUNT clients sending one-row queries
//                                       from 127.0.0.1 for SEC seconds;
//                                       prints requests per second, median
//                                       and p99 latency, failures
//   load_listener attack [SLOW] [COUNT] [SEC] [ROUNDS]
//                                       the query load above, alone and
//                                       in turns (ROUNDS each) while SLOW connections from
//                                       127.0.0.2-127.0.0.9 each send one
//                                       header byte every 2 s (reconnecting
//                                       when the server ends them); prints
//                                       both runs and the server's memory
//
// TARVO_WEBSERVER_HOST in the environment names another server program
// (an older build, for a comparison in the same run). With TARVO_LOAD_HTTPS=1
// the server speaks HTTPS (a certificate of a CA made here), the queries
// come over TLS with a full handshake each, and the slow connections of
// "attack" dribble a TLS ClientHello instead of a header (a handshake that
// never finishes).
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/BenchSupport.h"
#include "common/testing/TestCertificates.h"
#include "common/testing/TestDatabase.h"
#include "server/protocol/TarvoClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::bench_server::Median;
using tarvo::bench_server::StatusKb;
constexpr const char* kKey = "last-schluessel-4711";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The server process on its own database; ended when this goes.
bool Https() {
  const char* on = std::getenv("TARVO_LOAD_HTTPS");
  return on && std::string(on) == "1";
}

// The certificate files of an HTTPS run, in a folder of their own.
struct Certificates {
  Certificates() {
    if (!Https()) return;
    dir = std::filesystem::temp_directory_path() / ("tarvo-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    tarvo::testing::TestCa ca;
    const auto issued = ca.Issue("127.0.0.1");
    tarvo::testing::WriteTextFile(dir / "chain.pem", issued.CertificatePem);
    tarvo::testing::WriteTextFile(dir / "key.pem", issued.KeyPem);
    tarvo::testing::WriteTextFile(dir / "ca.pem", ca.CertificatePem());
  }
  ~Certificates() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::vector<std::string> HostArguments() const {
    if (dir.empty()) return {};
    return {(dir / "chain.pem").string(), (dir / "key.pem").string()};
  }
  std::string CaFile() const { return dir.empty() ? std::string() : (dir / "ca.pem").string(); }
  std::filesystem::path dir;
};

const Certificates& Tls() {
  static const Certificates certificates;
  return certificates;
}

std::vector<std::string> HostArguments(const std::string& connection) {
  std::vector<std::string> args = {"0", connection, kKey};
  for (const auto& a : Tls().HostArguments()) args.push_back(a);
  return args;
}

class Host {
 public:
  explicit Host(const std::string& connection)
      : ph_(Poco::Process::launch(Program(), HostArguments(connection), &in_, &out_, nullptr)) {
    Poco::PipeInputStream fromHost(out_);
    std::string ready;
    fromHost >> ready >> port_;
    if (ready != "READY") {
      std::fprintf(stderr, "host did not start\n");
      std::exit(1);
    }
  }
  ~Host() {
    in_.close();
    ph_.wait();
  }
  int Pid() const { return ph_.id(); }
  int Port() const { return port_; }
  std::string Url() const { return (Https() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

 private:
  static std::string Program() {
    const char* other = std::getenv("TARVO_WEBSERVER_HOST");
    return other && *other ? other : TARVO_WEBSERVER_HOST;
  }
  Poco::Pipe in_, out_;
  Poco::ProcessHandle ph_;
  int port_ = 0;
};

int OneRowQuery(const std::string& url, int timeoutSeconds = 60) {
  tarvo::server::TTarvoClient client(url, kKey, Tls().CaFile());
  client.SetTimeoutSeconds(timeoutSeconds);
  try {
    return client.PostEncrypted("/v2/query", R"({"sql":"SELECT 1 AS EINS FROM RDB$DATABASE"})").Status;
  } catch (const std::exception&) {
    return -1;
  }
}

void Upload(const Host& host, int count, long megabytes) {
  const long before = StatusKb(host.Pid(), "VmHWM:");
  std::vector<std::thread> clients;
  std::atomic<int> answered401{0};
  std::atomic<long long> sentTotal{0};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      const long long total = static_cast<long long>(megabytes) << 20;
      long long sent = 0;
      try {
        Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(host.Port())));
        s.setReceiveTimeout(Poco::Timespan(120, 0));
        const std::string head =
            "POST /v2/executestream HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(total) +
            "\r\n\r\n";
        s.sendBytes(head.data(), static_cast<int>(head.size()));
        std::string chunk(1 << 16, 'A');
        while (sent < total) {
          const int n = s.sendBytes(chunk.data(), static_cast<int>(std::min<long long>(chunk.size(), total - sent)));
          if (n <= 0) break;
          sent += n;
        }
        char buf[512];
        const int n = s.receiveBytes(buf, sizeof buf - 1);
        if (n > 12 && std::string(buf, 12) == "HTTP/1.1 401") ++answered401;
      } catch (const std::exception&) {
        // The server ended the connection (after its answer, or without).
      }
      sentTotal += sent;
    });
  }
  for (auto& t : clients) t.join();
  const long after = StatusKb(host.Pid(), "VmHWM:");
  std::printf(
      "upload: %d clients x %ld MB without credentials: server peak growth %.1f MB "
      "(VmHWM %ld -> %ld kB), %lld MB accepted before the server ended, %d read their 401, %.0f ms\n",
      count, megabytes, (after - before) / 1024.0, before, after, sentTotal.load() >> 20, answered401.load(),
      Ms(Clock::now() - start));
}

void Slow(const Host& host, int count) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> sockets;
  int connected = 0;
  for (int i = 0; i < count; ++i) {
    try {
      auto s = std::make_unique<Poco::Net::StreamSocket>();
      s->impl()->bind(Poco::Net::SocketAddress("127.0.0." + std::to_string(2 + i % 8), 0), false);
      s->connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(host.Port())), Poco::Timespan(5, 0));
      const std::string half = "POST /v2/query HTTP/1.1\r\nHost: x\r\n";
      s->sendBytes(half.data(), static_cast<int>(half.size()));
      sockets.push_back(std::move(s));
      ++connected;
    } catch (const std::exception&) {
    }
  }
  // Keeps every connection alive with one byte a second.
  std::thread dribble([&] {
    while (!stop) {
      for (auto& s : sockets) {
        try {
          s->sendBytes("X", 1, MSG_DONTWAIT);
        } catch (const std::exception&) {
        }
      }
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<double> latencies;
  int failed = 0;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    const int status = OneRowQuery(host.Url(), 20);
    latencies.push_back(Ms(Clock::now() - t0));
    if (status != 200) ++failed;
  }
  stop = true;
  dribble.join();
  std::printf(
      "slow: %d slow clients (%d connected): one-row query latency median %.1f ms, max %.1f ms, "
      "%d of 10 not answered 200 (client timeout 20 s)\n",
      count, connected, Median(latencies), *std::max_element(latencies.begin(), latencies.end()), failed);
}

void Retry(const Host& host, int count, int seconds) {
  std::atomic<long> ok{0}, busy{0}, other{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        const int status = OneRowQuery(host.Url());
        if (status == 200)
          ++ok;
        else if (status == 503)
          ++busy;
        else
          ++other;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  const double s = Ms(Clock::now() - start) / 1000.0;
  std::printf("retry: %d clients for %.1f s: %.1f successful req/s, %.1f 503/s, %ld other\n", count, s, ok / s,
              busy / s, other.load());
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

struct LoadFigures {
  double seconds = 0;
  long ok = 0;
  long failed = 0;
  std::vector<double> latencies;
  double PerSecond() const { return static_cast<double>(ok) / seconds; }
};

// COUNT clients send one-row queries from 127.0.0.1 for SEC seconds.
LoadFigures QueryLoad(const Host& host, int count, int seconds) {
  std::vector<std::vector<double>> perClient(static_cast<size_t>(count));
  std::atomic<long> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      while (!stop) {
        const auto t0 = Clock::now();
        const int status = OneRowQuery(host.Url(), 20);
        perClient[static_cast<size_t>(i)].push_back(Ms(Clock::now() - t0));
        (status == 200 ? ok : failed)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  LoadFigures f;
  f.seconds = Ms(Clock::now() - start) / 1000.0;
  f.ok = ok;
  f.failed = failed;
  for (auto& l : perClient) f.latencies.insert(f.latencies.end(), l.begin(), l.end());
  return f;
}

void PrintLoad(const char* what, int count, const LoadFigures& f) {
  std::printf("%s: %d clients, %.1f s: %.1f req/s, median %.2f ms, p99 %.2f ms, max %.1f ms, %ld failed of %ld\n", what,
              count, f.seconds, f.PerSecond(), Median(f.latencies), Percentile(f.latencies, 0.99),
              f.latencies.empty() ? 0.0 : *std::max_element(f.latencies.begin(), f.latencies.end()), f.failed,
              f.ok + f.failed);
}

void Query(const Host& host, int count, int seconds) { PrintLoad("query", count, QueryLoad(host, count, seconds)); }

// Slow connections from 127.0.0.2-127.0.0.9, each sending one header byte
// every 2 s; a connection the server ends is opened again.
class SlowCrowd {
 public:
  SlowCrowd(int port, int count) : port_(port), sockets_(static_cast<size_t>(count)) {
    for (size_t i = 0; i < sockets_.size(); ++i) Open(i);
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowCrowd() {
    stop_ = true;
    thread_.join();
  }
  int Connected() const { return connected_.load(); }
  long Reopened() const { return reopened_.load(); }

 private:
  void Open(size_t i) {
    sockets_[i].reset();
    try {
      auto s = std::make_unique<Poco::Net::StreamSocket>();
      s->impl()->bind(Poco::Net::SocketAddress("127.0.0." + std::to_string(2 + i % 8), 0), false);
      s->connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port_)), Poco::Timespan(5, 0));
      // Over HTTPS: a TLS record announcing a 512-byte ClientHello, whose
      // bytes then come one by one.
      static const std::string kHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
      const std::string start = Https() ? kHello : "POST /v2/query HTTP/1.1\r\nHost: x\r\nX-Slow: ";
      s->sendBytes(start.data(), static_cast<int>(start.size()), MSG_NOSIGNAL);
      sockets_[i] = std::move(s);
    } catch (const std::exception&) {
    }
  }
  // Ended by the server: an answer or the end of the stream is waiting.
  static bool Ended(Poco::Net::StreamSocket& s) {
    try {
      return s.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR);
    } catch (const std::exception&) {
      return true;
    }
  }
  void Run() {
    while (!stop_) {
      int connected = 0;
      for (size_t i = 0; i < sockets_.size() && !stop_; ++i) {
        if (sockets_[i] && !Ended(*sockets_[i])) {
          try {
            sockets_[i]->sendBytes("a", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            ++connected;
            continue;
          } catch (const std::exception&) {
          }
        }
        ++reopened_;
        Open(i);
        if (sockets_[i]) ++connected;
      }
      connected_ = connected;
      for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  int port_;
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

// Runs without and with the slow connections in turns (ROUNDS of each), so
// that a change in the machine's other load hits both alike.
void Attack(const Host& host, int slow, int count, int seconds, int rounds) {
  LoadFigures alone, attacked;
  auto add = [](LoadFigures& to, const LoadFigures& f) {
    to.seconds += f.seconds;
    to.ok += f.ok;
    to.failed += f.failed;
    to.latencies.insert(to.latencies.end(), f.latencies.begin(), f.latencies.end());
  };
  const long rssBefore = StatusKb(host.Pid(), "VmRSS:");
  int connected = 0;
  long reopened = 0;
  for (int round = 0; round < rounds; ++round) {
    const LoadFigures a = QueryLoad(host, count, seconds);
    PrintLoad("attack: without slow connections", count, a);
    add(alone, a);
    SlowCrowd crowd(host.Port(), slow);
    // Every slow connection is open and has sent bytes before the load.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const LoadFigures b = QueryLoad(host, count, seconds);
    PrintLoad("attack: with slow connections   ", count, b);
    add(attacked, b);
    connected = crowd.Connected();
    reopened += crowd.Reopened();
  }
  PrintLoad("attack: all runs without", count, alone);
  PrintLoad("attack: all runs with   ", count, attacked);
  const long peakAfter = StatusKb(host.Pid(), "VmHWM:");
  std::printf(
      "attack: %d slow connections over 8 addresses (%d open at the end of the last run, %ld opened again after "
      "the server ended them); throughput %.2f x the runs without; server VmRSS %ld kB before, VmHWM %ld kB after "
      "(growth %.1f MB)\n",
      slow, connected, reopened, attacked.PerSecond() / alone.PerSecond(), rssBefore, peakAfter,
      (peakAfter - rssBefore) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  if (mode != "upload" && mode != "slow" && mode != "retry" && mode != "query" && mode != "attack") {
    std::fprintf(stderr,
                 "usage: load_listener upload [COUNT] [MB] | slow [COUNT] | retry [COUNT] [SECONDS] | "
                 "query [COUNT] [SECONDS] | attack [SLOW] [COUNT] [SECONDS] [ROUNDS]\n");
    return 2;
  }
  tarvo::testing::TestDatabase db(tarvo::testing::TestDatabase::Schema::None);
  Host host(db.ConnectionString());
  if (OneRowQuery(host.Url()) != 200) {
    std::fprintf(stderr, "the server does not answer a query\n");
    return 1;
  }
  if (mode == "upload") Upload(host, static_cast<int>(arg(2, 4)), arg(3, 500));
  if (mode == "slow") Slow(host, static_cast<int>(arg(2, 200)));
  if (mode == "retry") Retry(host, static_cast<int>(arg(2, 64)), static_cast<int>(arg(3, 10)));
  if (mode == "query") Query(host, static_cast<int>(arg(2, 1)), static_cast<int>(arg(3, 10)));
  if (mode == "attack")
    Attack(host, static_cast<int>(arg(2, 1000)), static_cast<int>(arg(3, 8)), static_cast<int>(arg(4, 10)),
           static_cast<int>(arg(5, 3)));
  return 0;
}
