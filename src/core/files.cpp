/*
 * Computes checksums and replaces files whole. writeFileAtomically first runs checkOutputPath,
 * then fills, flushes and closes a TemporaryFile and renames it over the target. A failure in
 * these steps surfaces as std::runtime_error, and stack unwinding then lets the temporary's
 * destructor remove what was written, so the steps need no cleanup of their own.
 */
#include "exactArithmetic.h"  // first: see there

#include "files.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform.h"

namespace {

std::string withError(const std::string& text, int error) {
  return text + ": " + std::strerror(error);
}

// An open temporary file beside the target: closed and removed on every
// path out, unless released once it is in place.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& target, const std::string& what) {
    fd_ = createTemporaryBeside(target, path_);
    if (fd_ < 0)
      throw std::runtime_error(withError(what + " (" + target + ") cannot be written", errno));
  }
  ~TemporaryFile() {
    if (fd_ >= 0) close();
    if (!path_.empty()) removePath(path_);
  }
  // A copy would close the same descriptor and remove the same path a second time.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the file: false when the close fails.
  bool close() {
    const int fd = fd_;
    // Cleared before the close and whatever its result, so the destructor cannot close the same
    // descriptor number again after another open has reused it.
    fd_ = -1;
    return closeDescriptor(fd);
  }
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

std::uint64_t fileChecksum(const void* data, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // Zero bytes return this starting constant, and data is then not read.
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

void checkOutputPath(const std::string& path, const std::string& what) {
  const std::string named = what + " (" + path + ")";
  // Tested before pathKind, and worded without the empty brackets that named would show.
  if (path.empty()) throw std::runtime_error(what + " is an empty path");
  switch (pathKind(path)) {
    case PathKind::missing:
    case PathKind::regular:
      break;
    case PathKind::directory:
      throw std::runtime_error(named + " is a directory");
    case PathKind::link:
      throw std::runtime_error(named + " is a symbolic link; give the path of the file itself");
    case PathKind::special:
      throw std::runtime_error(named + " is not a regular file (a FIFO, a device or a socket)");
    case PathKind::other:
      throw std::runtime_error(named + " is not a regular file");
    case PathKind::unknown:
      throw std::runtime_error(withError(named + " cannot be examined", errno));
  }
  // A file can be created beside it: learnt now, not after the work.
  TemporaryFile probe(path, what);
  (void)probe;
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  return sameFileOnDisk(a, b);
}

void writeFileAtomically(const std::string& path, const std::string& bytes,
                         const std::string& what) {
  checkOutputPath(path, what);
  const std::string named = what + " (" + path + ")";
  TemporaryFile temporary(path, what);
  if (!writeAllBytes(temporary.fd(), bytes.data(), bytes.size()))
    throw std::runtime_error(withError(named + " could not be written", errno));
  // The data must reach the disk before the rename: otherwise a crash could leave the new name in
  // place over incomplete contents.
  if (!flushToDisk(temporary.fd()))
    throw std::runtime_error(withError(named + " could not be flushed to the disk", errno));
  // Closed explicitly because a close can still report a failed write, which the destructor would
  // ignore.
  if (!temporary.close())
    throw std::runtime_error(withError(named + " could not be closed", errno));
  if (!replacePath(temporary.path(), path))
    throw std::runtime_error(withError(named + " could not be put in place", errno));
  // Only after the rename has succeeded: the temporary name is gone by then, and the destructor
  // must not try to remove it.
  temporary.release();
  // The rename itself lasts only once the directory is on the disk.
  flushDirectoryOf(path);
}
