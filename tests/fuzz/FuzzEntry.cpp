// libFuzzer's entry for one target, chosen by TOLVANE_FUZZ_TARGET when it is compiled.
#include <cstdio>
#include <cstdlib>

#include "FuzzCheck.h"

void FuzzFail(const char* What, const char* File, int Line) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", File, Line, What);
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    return TOLVANE_FUZZ_TARGET(Data, Size);
}
