/*
 * Converts between long double and ten bytes: a 64-bit significand with its integer bit stored,
 * lowest byte first, then 15 exponent bits and a sign. EncodeExtended and DecodeExtended mirror
 * each other through the exponent bias 16383. ExtendedForDouble works apart from them, going
 * through decimal text.
 */
#include "Extended.h"

#include <charconv>
#include <cmath>
#include <system_error>

void EncodeExtended(long double Value, std::uint8_t Out[10]) {
    std::uint64_t mant = 0;
    std::uint16_t se = std::signbit(Value) ? 0x8000 : 0;
    if (std::isnan(Value)) {
        se |= 0x7FFF;
        mant = 0xC000000000000000ull;
    } else if (std::isinf(Value)) {
        se |= 0x7FFF;
        mant = 0x8000000000000000ull;
    } else if (Value != 0) {
        int e;
        long double m = std::frexp(std::fabs(Value), &e);  // Value = m * 2^e, m in [0.5, 1)
        mant = static_cast<std::uint64_t>(std::ldexp(m, 64));
        // The stored significand counts as 1.x while m is below 1, hence e - 1: for 1.0, m is 0.5
        // and e is 1, giving 2^63 and 16383.
        int biased = e - 1 + 16383;
        if (biased <= 0) {  // denormal
            mant = (1 - biased) >= 64 ? 0 : mant >> (1 - biased);
            biased = 0;
        } else if (biased >= 0x7FFF) {
            biased = 0x7FFF;
            mant = 0x8000000000000000ull;
        }
        se |= std::uint16_t(biased);
    }
    for (int i = 0; i < 8; ++i) Out[i] = std::uint8_t(mant >> (8 * i));
    Out[8] = std::uint8_t(se);
    Out[9] = std::uint8_t(se >> 8);
}

long double DecodeExtended(const std::uint8_t In[10]) {
    std::uint64_t mant = 0;
    for (int i = 0; i < 8; ++i) mant |= std::uint64_t(In[i]) << (8 * i);
    std::uint16_t se = std::uint16_t(In[8] | (In[9] << 8));
    bool neg = se & 0x8000;
    int exp = se & 0x7FFF;
    long double v;
    if (exp == 0x7FFF) {
        v = (mant << 1) == 0 ? HUGE_VALL : std::nanl("");
    } else {
        // Exponent 0 shares the scale of exponent 1; 63 more comes off because mant is read as an
        // integer.
        v = std::ldexp(static_cast<long double>(mant), (exp == 0 ? 1 : exp) - 16383 - 63);
    }
    return neg ? -v : v;
}

long double ExtendedForDouble(double D) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, D);
    long double e;
    auto p = std::from_chars(buf, r.ptr, e);
    if (r.ec != std::errc() || p.ec != std::errc() || static_cast<double>(e) != D) return D;
    return e;
}
