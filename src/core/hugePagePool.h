// Small blocks that the loops also read at random (the index's leaves, the
// column lists), carved from large chunks on huge pages (hugePageVector.h):
// from the usual allocator, a million of them would spread over 4 kB pages
// again. Blocks come in sizes of powers of two, each size with a list of
// the blocks given back; chunks are kept until the pool goes. Not for
// concurrent use: only the serial parts of the loops allocate.
#ifndef KORVANTHEL_HUGEPAGEPOOL_H
#define KORVANTHEL_HUGEPAGEPOOL_H

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "hugePageVector.h"

class HugePagePool {
 public:
  void* allocate(std::size_t bytes) {
    const int size = sizeClass(bytes);
    if (size < 0) return ::operator new(bytes);
    if (FreeBlock* block = free_[size]) {
      free_[size] = block->next;
      return block;
    }
    const std::size_t blockBytes = kSmallest << size;
    if (chunks_.empty() || used_ + blockBytes > kChunkBytes) {
      chunks_.emplace_back(kChunkBytes);
      used_ = 0;
    }
    void* block = chunks_.back().data() + used_;
    used_ += blockBytes;
    return block;
  }
  void deallocate(void* p, std::size_t bytes) {
    const int size = sizeClass(bytes);
    if (size < 0) {
      ::operator delete(p);
      return;
    }
    free_[size] = ::new (p) FreeBlock{free_[size]};
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr std::size_t kSmallest = 16;
  static constexpr int kSizes = 11;  // 16 B to 16 kB
  static constexpr std::size_t kChunkBytes = std::size_t(8) << 20;
  static_assert(kChunkBytes >= kHugePageAdviceMinBytes, "chunks are advised for huge pages");
  static_assert(sizeof(FreeBlock) <= kSmallest && kSmallest % alignof(std::max_align_t) == 0,
                "a block holds its link and is aligned for anything");

  // The size of blocks for `bytes`, -1 beyond the largest.
  static int sizeClass(std::size_t bytes) {
    int size = 0;
    while (size < kSizes && (kSmallest << size) < bytes) ++size;
    return size < kSizes ? size : -1;
  }

  std::vector<HugePageVector<unsigned char>> chunks_;
  std::size_t used_ = 0;
  FreeBlock* free_[kSizes] = {};
};

// An allocator of a shared pool: containers that move or are moved keep
// their blocks' pool alive.
template <class T>
struct HugePagePoolAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  explicit HugePagePoolAllocator(std::shared_ptr<HugePagePool> pool) : pool(std::move(pool)) {}
  template <class U>
  HugePagePoolAllocator(const HugePagePoolAllocator<U>& other) : pool(other.pool) {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(pool->allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) { pool->deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const HugePagePoolAllocator<U>& other) const {
    return pool == other.pool;
  }
  template <class U>
  bool operator!=(const HugePagePoolAllocator<U>& other) const {
    return pool != other.pool;
  }

  std::shared_ptr<HugePagePool> pool;
};

template <class T>
using PooledVector = std::vector<T, HugePagePoolAllocator<T>>;

#endif
