// What every file the package writes shares, whoever writes it (R's
// writeItems(), korvanthel-mpi's tree and checkpoints): a checksum that
// any one changed byte alters, and a replacement that never leaves a
// partial file at the path, nor replaces anything but a regular file.
#ifndef KORVANTHEL_FILES_H
#define KORVANTHEL_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

// 64-bit FNV-1a of the bytes. Each step (xor a byte, multiply by an odd
// number modulo 2^64) is a bijection of the state, so two inputs of one
// length that differ in a single byte always differ in their checksum.
std::uint64_t fileChecksum(const void* data, std::size_t size);

// Throws std::runtime_error, naming `what` and the path, unless the path is
// a new name or an existing regular file in a directory where a file can be
// created: a directory, a symbolic link, a FIFO or a device is refused, so
// that what lies behind them is never replaced.
void checkOutputPath(const std::string& path, const std::string& what);

// True when both paths exist and are the same file (the same device and
// inode), or are the same string.
bool sameFile(const std::string& a, const std::string& b);

// Replaces path by bytes so that a crash at any moment leaves either the old
// file or the new one: checked by checkOutputPath, written to a new
// temporary file beside it, flushed to the disk, renamed over path, and the
// directory flushed too. Any failure (a write, the flush, the close, the
// rename) throws std::runtime_error naming `what` and the path, after the
// temporary file is removed.
void writeFileAtomically(const std::string& path, const std::string& bytes,
                         const std::string& what);

#endif
