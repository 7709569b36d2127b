#include "prof/heapmap.h"

#include <sys/mman.h>

#include <cstddef>

#ifdef QM_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace qm::prof {

#ifdef QM_HAVE_TCMALLOC
namespace {

// Pieces larger than this are left to fault in page by page: a large buffer
// may be reserved and touched only in part.
constexpr size_t kMaxEagerBytes = size_t{4} << 20;

class EagerSysAllocator : public SysAllocator {
 public:
  explicit EagerSysAllocator(SysAllocator* next) : next_(next) {}

  void* Alloc(size_t size, size_t* actual_size, size_t alignment) override {
    void* p = next_->Alloc(size, actual_size, alignment);
    const size_t got = actual_size ? *actual_size : size;
    // Failure (an old kernel, memory pressure) leaves the pages to fault in
    // on first touch as before.
    if (p != nullptr && got <= kMaxEagerBytes) (void)madvise(p, got, MADV_POPULATE_WRITE);
    return p;
  }

 private:
  SysAllocator* next_;
};

}  // namespace
#endif

bool MapNewHeapEagerly() {
#ifdef QM_HAVE_TCMALLOC
  static const bool installed = [] {
    MallocExtension* ext = MallocExtension::instance();
    SysAllocator* current = ext->GetSystemAllocator();
    if (current == nullptr) return false;
    // Lives for the whole process, as the allocator it wraps does.
    static EagerSysAllocator eager(current);
    ext->SetSystemAllocator(&eager);
    return true;
  }();
  return installed;
#else
  return false;
#endif
}

}  // namespace qm::prof
