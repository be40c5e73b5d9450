// The 10-byte x87 extended format of the form stream's floating-point values.
#pragma once

#include <cstdint>

// x87 80-bit extended format, little-endian, as vaExtended stores it. long double holds
// it exactly on x86-64.
void EncodeExtended(long double Value, std::uint8_t Out[10]);
long double DecodeExtended(const std::uint8_t In[10]);
// The extended value a Double property is stored as: the one nearest the Double's
// shortest decimal form, so that 0.2 is stored as 0.2 and not as 0.2000000000000000111,
// provided it reads back as the same Double.
long double ExtendedForDouble(double D);
