// Counts the heap allocations of the whole process while a count is open: every malloc,
// calloc, realloc and aligned allocation, made by this program or by any library it loads
// (libavutil's av_malloc included), on any thread.
#pragma once

#include <array>
#include <cstddef>

struct TAllocationCount {
    std::size_t Allocations = 0;
    std::size_t Frees = 0;
    std::size_t LargestBytes = 0;
    std::array<std::size_t, 8> FirstBytes{};  // the sizes of the first few, to show in a failure
};

// One count at a time. Nothing between the two calls may print or fail a check: that
// allocates too.
void StartCountingAllocations();
TAllocationCount StopCountingAllocations();
