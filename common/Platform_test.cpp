#include "common/Platform.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/PlatformNet.h"
#include "common/PlatformProcess.h"
#include "common/testing/TestFiles.h"

namespace tarvo {
namespace {

TEST(Platform, TraceIdIsARandomVersion4Guid) {
  const std::regex shape(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewTraceId();
    ASSERT_EQ(id.size(), 38u);
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Platform, ExecutablePathAndFolder) {
  const std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "common_tests");
  const std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(path.rfind(folder, 0), 0u);
  EXPECT_EQ(path.substr(folder.size()).find('/'), std::string::npos);
}

// Restores an environment variable when it leaves scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Platform, Session0MeansNoGraphicalSession) {
  const struct {
    const char* display;
    const char* wayland;
    bool session0;
  } cases[] = {
      {nullptr, nullptr, true},   {"", "", true},           {":0", nullptr, false}, {nullptr, "wayland-0", false},
      {":1", "wayland-0", false}, {"", "wayland-1", false},
  };
  for (const auto& c : cases) {
    ScopedEnv d("DISPLAY", c.display);
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(IsSession0(), c.session0) << (c.display ? c.display : "(unset)") << " / "
                                        << (c.wayland ? c.wayland : "(unset)");
  }
}

TEST(Platform, SessionIdFollowsSession0Mode) {
  {
    ScopedEnv d("DISPLAY", nullptr);
    ScopedEnv w("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(SessionId(), "0");
  }
  ScopedEnv d("DISPLAY", ":0");
  const std::string id = SessionId();
  // A real session id, or empty when the session leader is out of sight.
  EXPECT_NE(id, "0");
  if (!id.empty()) {
    EXPECT_GT(std::stoll(id), 0);
  }
}

// The folder is filled and removed by the test.
class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("platform_test_" + std::to_string(CurrentProcessId()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(PlatformFiles, AppendMoveAndExistence) {
  const std::string log = Path("a.log");
  EXPECT_FALSE(FileExists(log));
  EXPECT_TRUE(AppendToFile(log, "eins\r\n"));
  EXPECT_TRUE(AppendToFile(log, "zwei\r\n"));
  EXPECT_EQ(testing::ReadFile(log), "eins\r\nzwei\r\n");
  EXPECT_FALSE(AppendToFile(dir_.string(), "x"));  // a directory at the path
  EXPECT_FALSE(AppendToFile(Path("fehlt/a.log"), "x"));

  std::string why;
  EXPECT_TRUE(MoveFileNoReplace(log, Path("b.log"), why)) << why;
  EXPECT_FALSE(FileExists(log));
  std::ofstream(Path("c.log")) << "bleibt";
  // An existing target is kept and the move fails with the reason.
  EXPECT_FALSE(MoveFileNoReplace(Path("b.log"), Path("c.log"), why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(testing::ReadFile(Path("c.log")), "bleibt");
  EXPECT_EQ(TemporaryNameBeside(log), log + ".tmp" + std::to_string(CurrentProcessId()));
}

TEST_F(PlatformFiles, ReadRegularFileIsCappedAndRefusesWhatIsNoFile) {
  const std::string file = Path("t.ini");
  std::ofstream(file) << "0123456789";
  std::string bytes = "alt";
  EXPECT_TRUE(ReadRegularFile(file, 1 << 20, bytes));
  EXPECT_EQ(bytes, "0123456789");
  EXPECT_TRUE(ReadRegularFile(file, 4, bytes));
  EXPECT_EQ(bytes, "0123");

  // A FIFO nobody writes to would block an ordinary open for ever.
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ReadRegularFile(fifo, 1 << 20, bytes));
  EXPECT_FALSE(ReadRegularFile(dir_.string(), 1 << 20, bytes));
  EXPECT_FALSE(ReadRegularFile(Path("fehlt"), 1 << 20, bytes));
}

TEST(PlatformNet, LoopbackAddresses) {
  struct Case {
    const char* text;
    bool loopback;
  };
  for (const Case& c : std::initializer_list<Case>{{"127.0.0.1", true},
                                                   {"127.255.3.4", true},
                                                   {"::1", true},
                                                   {"::ffff:127.0.0.1", true},
                                                   {"128.0.0.1", false},
                                                   {"10.0.0.1", false},
                                                   {"::ffff:10.0.0.1", false},
                                                   {"::2", false},
                                                   {"localhost", false},
                                                   {"127.0.0.1 ", false},
                                                   {"", false}})
    EXPECT_EQ(IsLoopbackIp(c.text), c.loopback) << c.text;
}

TEST_F(PlatformFiles, ChildProcessEndsIsKilledAtTheDeadlineOrFailsToStart) {
  using namespace std::chrono;
  const auto far = steady_clock::now() + seconds(60);
  {
    ChildProcess p("/bin/sh", {"sh", "-c", "exit 7"});
    EXPECT_GT(p.Pid(), 0);
    EXPECT_TRUE(p.Wait(far, [] { ADD_FAILURE() << "timed out"; }));
    EXPECT_FALSE(p.Running());
    EXPECT_EQ(p.ExitCode(), 7);
  }
  {
    ChildProcess p("/bin/sh", {"sh", "-c", "sleep 30"});
    bool timedOut = false;
    EXPECT_FALSE(p.Wait(steady_clock::now() + milliseconds(200), [&] { timedOut = true; }));
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(p.Running());
    EXPECT_EQ(p.ExitCode(), 128 + SIGKILL);
  }
  EXPECT_THROW(ChildProcess(Path("gibtesnicht"), {"gibtesnicht"}), std::runtime_error);
}

// The line channel to a child: lines both ways on its standard input, a
// bounded wait, the end of the stream when the child ends, and a line
// without end refused instead of collected without bound.
TEST(PlatformProcessChannel, LinesBothWaysTimeoutsAndTheEnd) {
  using namespace std::chrono;
  const auto soon = [] { return steady_clock::now() + seconds(20); };
  ProcessChannel channel;
  ChildProcess child("/bin/sh",
                     {"sh", "-c", "echo READY >&0; read -r word; echo \"got $word\" >&0; read -r more; exit 0"},
                     channel.ChildEnd());
  channel.CloseChildEnd();
  ChannelLineReader reader(channel.ParentEnd());
  std::string line;
  ASSERT_EQ(reader.Read(soon(), line), ChannelLineReader::Result::Line);
  EXPECT_EQ(line, "READY");
  // Nothing more comes until the child is answered.
  EXPECT_EQ(reader.Read(steady_clock::now() + milliseconds(100), line), ChannelLineReader::Result::TimedOut);
  ASSERT_TRUE(ChannelSend(channel.ParentEnd(), "GO\n", soon()));
  ASSERT_EQ(reader.Read(soon(), line), ChannelLineReader::Result::Line);
  EXPECT_EQ(line, "got GO");
  // The child ends when its second read gets the end of the stream.
  channel.CloseParentEnd();
  EXPECT_TRUE(child.Wait(soon(), {}));
  EXPECT_EQ(child.ExitCode(), 0);
  EXPECT_FALSE(ChannelSend(channel.ParentEnd(), "GO\n", soon()));

  // A child that ends: the reader sees the end; sending to it fails
  // without a SIGPIPE.
  ProcessChannel gone;
  ChildProcess quick("/bin/sh", {"sh", "-c", "exit 3"}, gone.ChildEnd());
  gone.CloseChildEnd();
  EXPECT_TRUE(quick.Wait(soon(), {}));
  ChannelLineReader goneReader(gone.ParentEnd());
  EXPECT_EQ(goneReader.Read(soon(), line), ChannelLineReader::Result::Closed);
  EXPECT_FALSE(ChannelSend(gone.ParentEnd(), "GO\n", soon()));

  // A child that writes without end of line.
  ProcessChannel flood;
  ChildProcess flooder("/bin/sh", {"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x >&0; sleep 5"}, flood.ChildEnd());
  flood.CloseChildEnd();
  ChannelLineReader floodReader(flood.ParentEnd());
  EXPECT_EQ(floodReader.Read(soon(), line), ChannelLineReader::Result::Closed);
}

// A descriptor sent along with a line arrives with it and works on the
// other side; descriptors never taken close with the reader. A process
// known only by a pidfd (as a worker the zygote forked is known to the
// server) is killed through it and seen ending.
TEST(PlatformProcessChannel, DescriptorsTravelWithTheirLinesAndPidfdsKillTheirProcess) {
  using namespace std::chrono;
  const auto soon = [] { return steady_clock::now() + seconds(20); };
  ProcessChannel channel;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_TRUE(ChannelSendDescriptor(channel.ParentEnd(), "FORK 1 5\n", pipeFds[1], soon()));
  ASSERT_TRUE(ChannelSendDescriptor(channel.ParentEnd(), "FORK 2 5\n", pipeFds[1], soon()));
  ::close(pipeFds[1]);
  int writeEnd = -1;
  {
    ChannelLineReader reader(channel.ChildEnd());
    std::string line;
    ASSERT_EQ(reader.Read(soon(), line), ChannelLineReader::Result::Line);
    EXPECT_EQ(line, "FORK 1 5");
    writeEnd = reader.TakeDescriptor();
    ASSERT_GE(writeEnd, 0);
    ASSERT_EQ(::write(writeEnd, "x", 1), 1);
    ::close(writeEnd);
    char c = 0;
    ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ASSERT_EQ(reader.Read(soon(), line), ChannelLineReader::Result::Line);
    EXPECT_EQ(line, "FORK 2 5");
    // The second copy is left to the reader.
  }
  // Every copy of the write end is closed now: the pipe reads its end.
  char c = 0;
  EXPECT_EQ(::read(pipeFds[0], &c, 1), 0);
  ::close(pipeFds[0]);

  ProcessChannel own;
  ChildProcess sleeper("/bin/sh", {"sh", "-c", "sleep 30"}, own.ChildEnd());
  own.CloseChildEnd();
  ProcessReference ref(sleeper.Pid(), static_cast<int>(::syscall(SYS_pidfd_open, sleeper.Pid(), 0)));
  EXPECT_FALSE(ref.Ended());
  EXPECT_TRUE(ref.Kill());
  EXPECT_TRUE(sleeper.Wait(soon(), {}));
  EXPECT_EQ(sleeper.ExitCode(), 128 + SIGKILL);
  EXPECT_TRUE(ref.Ended());
}

// Processes are told apart by their program file, not by its name; a
// stopped process and one that ignores SIGTERM are both ended.
TEST_F(PlatformFiles, ProcessesOfOneProgramFileAreFoundAndEnded) {
  using namespace std::chrono;
  for (const char* folder : {"a", "b", "c"}) std::filesystem::create_directories(dir_ / folder);
  std::filesystem::copy_file("/bin/sleep", Path("a/prog"));
  std::filesystem::copy_file("/bin/sleep", Path("b/prog"));
  std::filesystem::copy_file("/bin/sh", Path("c/prog"));
  const int a1 = StartDetached(Path("a/prog"), {"30"}).Pid;
  const int a2 = StartDetached(Path("a/prog"), {"30"}).Pid;
  const int b = StartDetached(Path("b/prog"), {"30"}).Pid;
  const int c = StartDetached(Path("c/prog"), {"-c", "trap '' TERM; while :; do sleep 1; done"}).Pid;
  ASSERT_GT(a1, 0);
  ASSERT_GT(a2, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);

  // Through a symbolic link to the folder, as an installation may be found.
  std::filesystem::create_directory_symlink(dir_ / "a", dir_ / "link");
  std::set<int> found;
  for (const RunningProcess& p : FindProcessesByExecutable(Path("link/prog"))) {
    found.insert(p.Pid);
    EXPECT_LT(p.Age, minutes(1));
  }
  EXPECT_EQ(found, (std::set<int>{a1, a2}));

  std::string why;
  // An id that is not the program asked for is left alone.
  EXPECT_TRUE(EndProcess(b, Path("a/prog"), milliseconds(200), why));
  EXPECT_TRUE(ProcessAlive(b));
  ::kill(a1, SIGSTOP);
  for (const auto& [pid, program] : {std::pair{a1, "a/prog"}, {a2, "a/prog"}, {b, "b/prog"}, {c, "c/prog"}}) {
    SCOPED_TRACE(program);
    EXPECT_TRUE(EndProcess(pid, Path(program), milliseconds(300), why)) << why;
    EXPECT_FALSE(ProcessAlive(pid));
  }
  EXPECT_TRUE(FindProcessesByExecutable(Path("a/prog")).empty());
  EXPECT_FALSE(EndProcess(0, Path("a/prog"), milliseconds(10), why));
}

TEST(PlatformNet, PortInUseMeansAListenerHoldsIt) {
  const int port = testing::FreePort();
  EXPECT_FALSE(PortInUse(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(PortInUse(port));
  ::close(fd);
  EXPECT_FALSE(PortInUse(port));
  EXPECT_FALSE(PortInUse(0));
  EXPECT_FALSE(PortInUse(70000));
}

// The listener's socket calls: a non-blocking accept with the peer's
// address, reads and writes that never wait, and a poller that reports
// the tag of a socket with bytes, of one whose peer left, and wakes on
// request.
TEST(PlatformNet, AcceptPollAndMoveBytesWithoutWaiting) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string peer = "unchanged";
  EXPECT_EQ(AcceptWithoutWaiting(listener, peer), -1) << "nobody connected";

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  TSocketPoller poller;
  ASSERT_TRUE(poller.Watch(listener, 7, false));
  std::vector<TSocketPoller::TReady> ready;
  poller.Wait(std::chrono::milliseconds(5000), ready);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].Tag, 7u);
  const int server = AcceptWithoutWaiting(listener, peer);
  ASSERT_GE(server, 0);
  EXPECT_EQ(peer, "127.0.0.1");
  poller.Forget(listener);

  char buffer[16];
  EXPECT_EQ(ReceiveWithoutWaiting(server, buffer, sizeof buffer), kWouldBlock);
  ASSERT_TRUE(poller.Watch(server, 8, false));
  poller.Wait(std::chrono::milliseconds(0), ready);
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(SendSome(client, "head", 4), 4);
  poller.Wait(std::chrono::milliseconds(5000), ready);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].Tag, 8u);
  EXPECT_TRUE(ready[0].Readable);
  EXPECT_EQ(ReceiveWithoutWaiting(server, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "head");

  // A wake from another thread ends a wait with no socket (a lost wake
  // leaves this test waiting an hour, past its time limit).
  std::thread waker([&] { poller.Wake(); });
  waker.join();
  poller.Wait(std::chrono::hours(1), ready);
  EXPECT_TRUE(ready.empty());

  ::close(client);
  poller.Wait(std::chrono::milliseconds(5000), ready);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ReceiveWithoutWaiting(server, buffer, sizeof buffer), 0);
  EXPECT_TRUE(WaitForSocket(server, false, std::chrono::milliseconds(0)));
  poller.Forget(server);
  ::close(server);
  ::close(listener);
}

TEST(Platform, StopRequestsArriveAsNames) {
  const int fd = StopRequests::Install();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(StopRequests::TakeStopRequest(), "");
  std::raise(SIGHUP);
  EXPECT_EQ(StopRequests::TakeStopRequest(), "SIGHUP");
  std::raise(SIGTERM);
  EXPECT_EQ(StopRequests::TakeStopRequest(), "SIGTERM");
  EXPECT_EQ(StopRequests::TakeStopRequest(), "");
}

}  // namespace
}  // namespace tarvo
