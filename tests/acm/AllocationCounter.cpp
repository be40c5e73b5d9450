// The counter sees each allocation where it is made. In a plain build this program defines
// malloc and its relatives, which the dynamic linker then binds for every library too, and
// passes each call on to glibc's own allocator. Under AddressSanitizer, whose allocator
// stands in for glibc's, its allocation hooks see the same calls.
#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_SANITIZER_ALLOCATOR 1
#endif
#endif

#if TOLVANE_SANITIZER_ALLOCATOR
// From the sanitizers' common runtime, which clang's and gcc's both carry (gcc ships no header
// that declares it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*Malloc)(const volatile void*, std::size_t),
                                                         void (*Free)(const volatile void*));
#endif

namespace {

std::atomic<bool> GCounting{false};
std::atomic<std::size_t> GAllocations{0}, GFrees{0}, GLargest{0};
std::array<std::atomic<std::size_t>, 8> GFirst{};

void NoteAllocation(std::size_t Bytes) {
    if (!GCounting.load(std::memory_order_relaxed)) return;
    const std::size_t n = GAllocations.fetch_add(1, std::memory_order_relaxed);
    if (n < GFirst.size()) GFirst[n].store(Bytes, std::memory_order_relaxed);
    std::size_t largest = GLargest.load(std::memory_order_relaxed);
    while (Bytes > largest && !GLargest.compare_exchange_weak(largest, Bytes, std::memory_order_relaxed)) {
    }
}

void NoteFree(const volatile void* Block) {
    if (Block && GCounting.load(std::memory_order_relaxed)) GFrees.fetch_add(1, std::memory_order_relaxed);
}

#if TOLVANE_SANITIZER_ALLOCATOR
void MallocHook(const volatile void*, std::size_t Bytes) {
    NoteAllocation(Bytes);
}
void InstallHooks() {
    static const bool installed = (__sanitizer_install_malloc_and_free_hooks(MallocHook, NoteFree), true);
    (void)installed;
}
#else
void InstallHooks() {}
#endif

}  // namespace

void StartCountingAllocations() {
    InstallHooks();
    GAllocations = 0;
    GFrees = 0;
    GLargest = 0;
    for (auto& f : GFirst) f = 0;
    GCounting = true;
}

TAllocationCount StopCountingAllocations() {
    GCounting = false;
    TAllocationCount c;
    c.Allocations = GAllocations;
    c.Frees = GFrees;
    c.LargestBytes = GLargest;
    for (std::size_t i = 0; i < c.FirstBytes.size(); ++i) c.FirstBytes[i] = GFirst[i];
    return c;
}

#if !TOLVANE_SANITIZER_ALLOCATOR
// glibc's allocator under its other names: what these definitions pass each call on to.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t Bytes) {
    NoteAllocation(Bytes);
    return __libc_malloc(Bytes);
}

void* calloc(std::size_t Count, std::size_t Bytes) {
    NoteAllocation(Count * Bytes);
    return __libc_calloc(Count, Bytes);
}

void* realloc(void* Block, std::size_t Bytes) {
    void* r = __libc_realloc(Block, Bytes);
    if (r) NoteAllocation(Bytes);
    if (Block && (r || Bytes == 0)) NoteFree(Block);
    return r;
}

void free(void* Block) {
    NoteFree(Block);
    __libc_free(Block);
}

void* memalign(std::size_t Alignment, std::size_t Bytes) {
    NoteAllocation(Bytes);
    return __libc_memalign(Alignment, Bytes);
}

void* aligned_alloc(std::size_t Alignment, std::size_t Bytes) {
    NoteAllocation(Bytes);
    return __libc_memalign(Alignment, Bytes);
}

int posix_memalign(void** Out, std::size_t Alignment, std::size_t Bytes) {
    if (Alignment < sizeof(void*) || (Alignment & (Alignment - 1)) != 0) return EINVAL;
    NoteAllocation(Bytes);
    void* r = __libc_memalign(Alignment, Bytes);
    if (!r) return ENOMEM;
    *Out = r;
    return 0;
}
}
#endif
