// Vectors for the per-slot state that the loops read at random slots (the
// index's nodes and points, the rows, the criterion's statistics): with 4 kB
// pages a million slots span a quarter of a million pages, far more than
// the TLB holds, so nearly every such read also walks the page tables.
// Large blocks are aligned to a huge page and advised for huge pages before
// their first touch (adviseHugePages; advice only, nothing changes where it
// is not supported); small ones come from the usual allocator.
#ifndef KORVANTHEL_HUGEPAGEVECTOR_H
#define KORVANTHEL_HUGEPAGEVECTOR_H

#include <cstddef>
#include <new>
#include <vector>

#include "platform.h"

template <class T>
struct HugePageAllocator {
  using value_type = T;
  // The huge page size of x86-64 and arm64 Linux.
  static constexpr std::size_t kAlignment = std::size_t(2) << 20;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  static bool large(std::size_t n) { return n * sizeof(T) >= kHugePageAdviceMinBytes; }

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (!large(n)) return std::allocator<T>().allocate(n);
    void* p = ::operator new(n * sizeof(T), std::align_val_t(kAlignment));
    adviseHugePages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (!large(n)) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    ::operator delete(p, std::align_val_t(kAlignment));
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const HugePageAllocator<U>&) const {
    return false;
  }
};

template <class T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

#endif
