#include "prof/heapmap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#ifdef QM_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace qm::prof {
namespace {

// How many of the whole pages inside [p, p+n) are resident.
size_t residentPages(const void* p, size_t n) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
  if (hi <= lo) return 0;
  std::vector<unsigned char> v((hi - lo) / page);
  if (mincore(reinterpret_cast<void*>(lo), hi - lo, v.data()) != 0) return 0;
  size_t k = 0;
  for (unsigned char c : v) k += c & 1;
  return k;
}

// The allocator's new memory from the kernel: up to 4 MiB a piece arrives
// mapped, beyond that it stays untouched until used, so a large, sparsely used
// buffer costs no resident memory.
TEST(HeapMap, NewHeapArrivesMappedUpToItsLimit) {
#ifndef QM_HAVE_TCMALLOC
  EXPECT_FALSE(MapNewHeapEagerly());
  GTEST_SKIP() << "not linked with tcmalloc";
#else
  ASSERT_TRUE(MapNewHeapEagerly());
  EXPECT_TRUE(MapNewHeapEagerly()) << "a second call reports the same";
  SysAllocator* sys = MallocExtension::instance()->GetSystemAllocator();
  ASSERT_NE(sys, nullptr);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  struct Case {
    size_t bytes;
    bool mapped;
  };
  for (const Case& c : {Case{size_t{1} << 20, true}, Case{size_t{3} << 20, true}, Case{size_t{64} << 20, false}}) {
    size_t got = 0;
    // Taken from the kernel for good, as the allocator's own pieces are.
    char* p = static_cast<char*>(sys->Alloc(c.bytes, &got, page));
    ASSERT_NE(p, nullptr) << c.bytes;
    ASSERT_GE(got, c.bytes);
    const size_t pages = c.bytes / page - 1;
    if (c.mapped) {
      EXPECT_GE(residentPages(p, c.bytes), pages) << c.bytes << " bytes should be mapped before they are touched";
    } else {
      EXPECT_LT(residentPages(p, c.bytes), pages / 10) << c.bytes << " bytes should not be mapped";
    }
    p[0] = 1;
    p[c.bytes - 1] = 2;
    EXPECT_EQ(p[0] + p[c.bytes - 1], 3);
  }
  // The heap works as before.
  std::vector<std::vector<char>> blocks;
  for (size_t n = 1; n <= (size_t{8} << 20); n *= 4) blocks.emplace_back(n, 'x');
  for (const auto& b : blocks) EXPECT_EQ(b.back(), 'x');
#endif
}

}  // namespace
}  // namespace qm::prof
