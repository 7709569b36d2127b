// How the heap gets its memory from the kernel.
#pragma once

namespace qm::prof {

// Makes the allocator map each new piece of heap it takes from the kernel in
// one system call (MADV_POPULATE_WRITE) instead of one page fault per page on
// first touch. A busy agent's heap stops growing within its first second, so
// this costs at most one unused piece of resident memory; on hosts where a page
// fault is dear (virtual machines that trap every fault) it saves a large part
// of the start-up CPU. Call early in main, before any other thread exists;
// later calls do nothing. Returns whether the allocator is tcmalloc and now
// maps eagerly (on kernels older than 5.14 the pages still fault in one by
// one, as before).
bool MapNewHeapEagerly();

}  // namespace qm::prof
