/*
 * Checks text formatting against fixed results, its errors for arguments that don't fit, and a
 * tick counter whose source can be replaced. The separator and the clock source are shared state,
 * so the tests that change them also reset them.
 */
#include <gtest/gtest.h>

#include "SysUtils.h"

namespace {

TEST(Format, DirectivesFormatTheirArguments) {
    // A width is a minimum: 15920.40 overruns the 5 in "%5.2f", while 0.00 gains one space. -1.005
    // gives -1.00 because the nearest double lies slightly closer to zero.
    struct {
        std::string Got, Expected;
    } cases[] = {
        {Format("%5.2f BPS", 15920.4), "15920.40 BPS"},
        {Format("%5.2f BPS", 0.0), " 0.00 BPS"},
        {Format("%5.2f", -1.005), "-1.00"},
        {Format("%d|%5d|%-5d|%.3d", 42, -7, 3, 5), "42|   -7|3    |005"},
        {Format("%u %x", 7u, 255), "7 FF"},
        {Format("%s and %s", "a", std::string("b")), "a and b"},
        {Format("%.2s", "abc"), "ab"},
        {Format("%e", 1234.5), "1.23450000000000E+003"},
        {Format("%g", 0.5), "0.5"},
        {Format("%n", 1234567.891), "1,234,567.89"},
        {Format("100%%"), "100%"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Got, c.Expected);
}

TEST(Format, UsesTheDecimalSeparatorOfTheSettings) {
    char saved = FormatSettings().DecimalSeparator;
    FormatSettings().DecimalSeparator = ',';
    EXPECT_EQ(Format("%5.2f BPS", 15920.4), "15920,40 BPS");
    FormatSettings().DecimalSeparator = saved;
}

TEST(Format, MismatchedOrMissingArgumentsRaise) {
    EXPECT_THROW(Format("%d", "text"), EConvertError);
    // An integer is not converted for a floating-point directive.
    EXPECT_THROW(Format("%f", 3), EConvertError);
    EXPECT_THROW(Format("%s"), EConvertError);
    EXPECT_THROW(Format("%q", 1), EConvertError);
    EXPECT_THROW(Format("%", 1), EConvertError);
}

TEST(TickCount, TestsCanSetTheClockAndItWraps) {
    std::uint32_t now = 0xFFFFFFF0u;
    SetTickCountSource([&] { return now; });
    std::uint32_t before = GetTickCount();
    now += 0x20;  // past 2^32
    std::uint32_t after = GetTickCount();
    EXPECT_EQ(after, 0x10u);
    // Unsigned subtraction survives the wrap: 0x10 - 0xFFFFFFF0 is 0x20 modulo 2^32.
    EXPECT_EQ(std::uint32_t(after - before), 0x20u);
    // The source refers to the local now, so it must be removed before the test returns.
    SetTickCountSource(nullptr);
    std::uint32_t a = GetTickCount();
    std::uint32_t b = GetTickCount();
    EXPECT_LE(std::uint32_t(b - a), 1000u);
}

}  // namespace
