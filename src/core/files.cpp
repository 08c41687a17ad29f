#include "exactArithmetic.h"  // first: see there

#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

std::string withError(const std::string& text, int error) {
  return text + ": " + std::strerror(error);
}

#if !defined(_WIN32)
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}
#endif

// An open temporary file beside the target, removed unless released.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& target, const std::string& what) {
#if defined(_WIN32)
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      path_ = target + "." + std::to_string(_getpid()) + "." + std::to_string(attempt) + ".tmp";
      fd_ = ::_open(path_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
      if (fd_ < 0 && errno != EEXIST) break;
    }
#else
    std::string name = target + ".XXXXXX";
    fd_ = ::mkstemp(&name[0]);
    path_ = name;
    if (fd_ >= 0) {
      // mkstemp makes the file private; the output gets the permissions
      // any new file of this process gets.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      ::fchmod(fd_, 0666 & ~mask);
    }
#endif
    if (fd_ < 0) {
      const int error = errno;
      path_.clear();
      throw std::runtime_error(withError(what + " (" + target + ") cannot be written", error));
    }
  }
  ~TemporaryFile() {
    if (fd_ >= 0) closeFd();
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the file; the return value is that of close().
  int closeFd() {
    const int fd = fd_;
    fd_ = -1;
#if defined(_WIN32)
    return ::_close(fd);
#else
    return ::close(fd);
#endif
  }
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

bool writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, std::size_t(1) << 30);
#if defined(_WIN32)
    const int w = ::_write(fd, bytes.data() + written, unsigned(chunk));
#else
    const ssize_t w = ::write(fd, bytes.data() + written, chunk);
#endif
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    written += std::size_t(w);
  }
  return true;
}

bool flushToDisk(int fd) {
#if defined(_WIN32)
  return ::_commit(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

bool replace(const std::string& from, const std::string& to) {
#if defined(_WIN32)
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace

std::uint64_t fileChecksum(const void* data, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

void checkOutputPath(const std::string& path, const std::string& what) {
  const std::string named = what + " (" + path + ")";
  if (path.empty()) throw std::runtime_error(what + " is an empty path");
#if defined(_WIN32)
  struct _stat64 info;
  if (::_stat64(path.c_str(), &info) == 0) {
    if ((info.st_mode & _S_IFMT) == _S_IFDIR) throw std::runtime_error(named + " is a directory");
    if ((info.st_mode & _S_IFMT) != _S_IFREG)
      throw std::runtime_error(named + " is not a regular file");
  }
#else
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) throw std::runtime_error(named + " is a directory");
    if (S_ISLNK(info.st_mode))
      throw std::runtime_error(named + " is a symbolic link; give the path of the file itself");
    if (!S_ISREG(info.st_mode))
      throw std::runtime_error(named + " is not a regular file (a FIFO, a device or a socket)");
  } else if (errno != ENOENT) {
    throw std::runtime_error(withError(named + " cannot be examined", errno));
  }
#endif
  // A file can be created beside it: learnt now, not after the work.
  TemporaryFile probe(path, what);
  (void)probe;
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
#if defined(_WIN32)
  return false;
#else
  struct stat x, y;
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
#endif
}

void writeFileAtomically(const std::string& path, const std::string& bytes,
                         const std::string& what) {
  checkOutputPath(path, what);
  const std::string named = what + " (" + path + ")";
  TemporaryFile temporary(path, what);
  if (!writeAll(temporary.fd(), bytes))
    throw std::runtime_error(withError(named + " could not be written", errno));
  if (!flushToDisk(temporary.fd()))
    throw std::runtime_error(withError(named + " could not be flushed to the disk", errno));
  if (temporary.closeFd() != 0)
    throw std::runtime_error(withError(named + " could not be closed", errno));
  if (!replace(temporary.path(), path))
    throw std::runtime_error(withError(named + " could not be put in place", errno));
  temporary.release();
#if !defined(_WIN32)
  // The rename itself lasts only once the directory is on the disk.
  const int directory = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
#endif
}
