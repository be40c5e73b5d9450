// What the fuzz targets share with their replay tests. A target is a function over one
// input, named in FuzzEntry.cpp for libFuzzer and called by the replay tests for every
// finding kept; a property it checks on every input fails through FuzzFail, which stops
// the fuzzer (the input is kept) or fails the replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// Defined by the fuzzer's entry (prints and aborts) and by the replay tests (a test failure).
void FuzzFail(const char* What, const char* File, int Line);

#define FUZZ_CHECK(Condition)                                       \
    do {                                                            \
        if (!(Condition)) FuzzFail(#Condition, __FILE__, __LINE__); \
    } while (false)

// The targets: each takes any bytes and returns 0.
int FuzzFormText(const std::uint8_t* Data, std::size_t Size);
int FuzzWaveFormat(const std::uint8_t* Data, std::size_t Size);
int FuzzCodecBlock(const std::uint8_t* Data, std::size_t Size);
int FuzzWavFile(const std::uint8_t* Data, std::size_t Size);
