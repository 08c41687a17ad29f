// One short list of ints per column (the rows that cache it), in 16 bytes a
// column beside the lists' blocks, which come from a pool of their own: a
// vector per column took 40 bytes with its allocator, 400 MB at ten million
// columns before a single entry.
#ifndef KORVANTHEL_COLUMNLISTS_H
#define KORVANTHEL_COLUMNLISTS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "hugePagePool.h"
#include "hugePageVector.h"

namespace detail {

class ColumnLists {
 public:
  ColumnLists() = default;
  ColumnLists(const ColumnLists&) = delete;
  ColumnLists& operator=(const ColumnLists&) = delete;
  ~ColumnLists() { releaseAll(); }

  // n empty lists, whatever there was.
  void assign(std::size_t n) {
    releaseAll();
    lists_.assign(n, List{});
  }
  // No lists and no blocks.
  void clear() {
    releaseAll();
    HugePageVector<List>().swap(lists_);
  }

  struct Range {
    const int* first;
    const int* last;
    const int* begin() const { return first; }
    const int* end() const { return last; }
  };
  // List c, valid until it changes.
  Range of(int c) const {
    const List& list = lists_[std::size_t(c)];
    return {list.data, list.data + list.size};
  }
  int* data(int c) { return lists_[std::size_t(c)].data; }
  int size(int c) const { return int(lists_[std::size_t(c)].size); }

  void push(int c, int value) {
    List& list = lists_[std::size_t(c)];
    if (list.size == list.capacity) reserve(list, list.capacity == 0 ? 4 : 2 * list.capacity);
    list.data[list.size++] = value;
  }
  // Keeps the first `size` values; a block far longer than that goes back
  // for one that fits.
  void truncate(int c, int size) {
    List& list = lists_[std::size_t(c)];
    list.size = std::uint32_t(size);
    if (list.capacity > 4 * list.size + 16) reserve(list, list.size);
  }
  // Empties list c and gives its block back.
  void release(int c) { release(lists_[std::size_t(c)]); }

 private:
  struct List {
    int* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
  };

  // A block of `capacity` values (at least the list's size) in place of
  // the list's own.
  void reserve(List& list, std::uint32_t capacity) {
    if (capacity > std::uint32_t(std::numeric_limits<int>::max())) throw std::bad_alloc();
    int* block = capacity == 0 ? nullptr
                               : static_cast<int*>(pool_.allocate(std::size_t(capacity) * sizeof(int)));
    if (list.size > 0) std::memcpy(block, list.data, std::size_t(list.size) * sizeof(int));
    const std::uint32_t size = list.size;
    release(list);
    list.data = block;
    list.size = size;
    list.capacity = capacity;
  }
  void release(List& list) {
    if (list.data != nullptr) pool_.deallocate(list.data, std::size_t(list.capacity) * sizeof(int));
    list = List{};
  }
  // Blocks beyond the pool's sizes come from the general allocator, and go
  // back to it here; the pool's own go with the pool.
  void releaseAll() {
    for (List& list : lists_) release(list);
  }

  HugePageVector<List> lists_;
  HugePagePool pool_;
};

}  // namespace detail

#endif
