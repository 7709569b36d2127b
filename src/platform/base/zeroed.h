// A fixed-length array of zeros whose pages come straight from the kernel:
// nothing is written when it is made, so a large, sparsely used table costs
// neither start-up time nor resident memory until its cells are touched.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace qm::base {

template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>, "cells must be plain data that all-zero bytes make");

 public:
  ZeroedArray() = default;
  // Throws std::bad_alloc when the kernel refuses the mapping.
  explicit ZeroedArray(size_t n) : n_(n) {
    if (n == 0) return;
    void* p = ::mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<T*>(p);
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ZeroedArray(ZeroedArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~ZeroedArray() { release(); }

  size_t size() const { return n_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }

  // Every cell back to zero; the pages are handed back to the kernel.
  void Clear() {
    if (p_ && ::madvise(p_, bytes(), MADV_DONTNEED) != 0)
      for (size_t i = 0; i < n_; ++i) p_[i] = T{};
  }

 private:
  size_t bytes() const { return n_ * sizeof(T); }
  void release() {
    if (p_) ::munmap(p_, bytes());
    p_ = nullptr;
    n_ = 0;
  }

  T* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace qm::base
