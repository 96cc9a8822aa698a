// The platform unit on POSIX (Linux): reading and replacing whole files,
// and the kernel's identity.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Platform.h"

namespace tarvo {

namespace {

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ErrnoText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The file a path names after following its symbolic links; the file
// itself need not exist. False with `error` set when a link cannot be read
// or the chain does not end.
bool FollowLinks(std::string path, std::string& file, std::string& error) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        error = ErrnoText("cannot examine", path);
        return false;
      }
      file = path;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      file = path;
      return true;
    }
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      error = ErrnoText("cannot read the link", path);
      return false;
    }
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the folder of the link.
    if (target.empty() || target[0] != '/') {
      const size_t slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = std::move(target);
  }
  errno = ELOOP;
  error = ErrnoText("cannot follow", path);
  return false;
}

}  // namespace

bool FileOwner(const std::string& path, int& uid, std::string& name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  uid = static_cast<int>(st.st_uid);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    name = found->pw_name;
  else
    name = std::to_string(uid);
  return true;
}

bool ReadRegularFile(const std::string& path, size_t cap, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  bytes.clear();
  char buf[65536];
  bool ok = true;
  while (bytes.size() < cap) {
    const size_t want = std::min(sizeof buf, cap - bytes.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool ReplaceFileWhole(const std::string& path, std::string_view bytes, std::string* error) {
  std::string why;
  std::string file;
  if (!FollowLinks(path, file, why)) {
    if (error) *error = why;
    return false;
  }
  struct stat old {};
  const bool hadFile = ::stat(file.c_str(), &old) == 0;
  if (hadFile && !S_ISREG(old.st_mode)) {
    if (error) *error = "not a regular file: " + file;
    return false;
  }
  // The name is unique per call: two threads may save at the same moment.
  static std::atomic<unsigned> counter{0};
  const std::string temp = file + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = ErrnoText("cannot create", temp);
    return false;
  }
  bool ok = true;
  if (hadFile) {
    struct stat now {};
    // Owner and group first: changing them clears set-id bits.
    if (::fstat(fd, &now) != 0 ||
        ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)) {
      why = ErrnoText("cannot keep owner and group of", file);
      ok = false;
    } else if (::fchmod(fd, old.st_mode & 07777) != 0) {
      why = ErrnoText("cannot keep the mode of", file);
      ok = false;
    }
  }
  if (ok && !WriteAll(fd, bytes)) {
    why = ErrnoText("cannot write", temp);
    ok = false;
  }
  if (ok && ::fsync(fd) != 0) {
    why = ErrnoText("cannot flush", temp);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    why = ErrnoText("cannot close", temp);
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
    why = ErrnoText("cannot replace", file);
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    if (error) *error = why;
    return false;
  }
  // Make the rename itself durable. The new file is in place either way,
  // so a folder that cannot be flushed does not fail the save.
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

bool ReadKernelIdentity(KernelIdentity& out) {
  utsname u{};
  if (::uname(&u) != 0) return false;
  out.Name = u.sysname;
  out.Release = u.release;
  out.Machine = u.machine;
  return true;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // /proc/self/stat: the fields after the command name, which is in
  // parentheses and may itself hold blanks and parentheses.
  std::string stat;
  {
    std::ifstream in("/proc/self/stat");
    std::getline(in, stat);
  }
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> v;
    for (std::string x; fields >> x;) v.push_back(x);
    // v[0] is field 3 (state): field n is v[n - 3].
    if (v.size() > 21) {
      try {
        f.CpuSeconds = (std::stod(v[14 - 3]) + std::stod(v[15 - 3])) / ticks;
        f.Threads = std::stoll(v[20 - 3]);
        f.VirtualBytes = std::stoll(v[23 - 3]);
        f.ResidentBytes = static_cast<int64_t>(std::stod(v[24 - 3]) * pageSize);
        const double startTicks = std::stod(v[22 - 3]);
        std::ifstream sys("/proc/stat");
        for (std::string line; std::getline(sys, line);) {
          if (line.rfind("btime ", 0) == 0) {
            f.StartTimeSeconds = std::stod(line.substr(6)) + startTicks / ticks;
            break;
          }
        }
      } catch (const std::exception&) {
      }
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    f.OpenFiles = n - 1;  // the directory's own descriptor
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    f.MaxFiles = static_cast<int64_t>(limit.rlim_cur);
  return f;
}

}  // namespace tarvo
