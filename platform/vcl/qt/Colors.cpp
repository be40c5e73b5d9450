// Colour names as forms store them, and the RGB values of the system colours.
#include <iterator>

#include "Graphics.h"

// Where a property uses this table for its names, TWriter::WriteProperty searches it from the top
// and stores the first name with an equal value. A colour that is not listed is stored as a
// number.
const TIdentMap ColorIdents = {
    {clBlack, "clBlack"},
    {clMaroon, "clMaroon"},
    {clGreen, "clGreen"},
    {clOlive, "clOlive"},
    {clNavy, "clNavy"},
    {clPurple, "clPurple"},
    {clTeal, "clTeal"},
    {clGray, "clGray"},
    {clSilver, "clSilver"},
    {clRed, "clRed"},
    {clLime, "clLime"},
    {clYellow, "clYellow"},
    {clBlue, "clBlue"},
    {clFuchsia, "clFuchsia"},
    {clAqua, "clAqua"},
    {clWhite, "clWhite"},
    {clScrollBar, "clScrollBar"},
    {clBackground, "clBackground"},
    {clActiveCaption, "clActiveCaption"},
    {clInactiveCaption, "clInactiveCaption"},
    {clMenu, "clMenu"},
    {clWindow, "clWindow"},
    {clWindowFrame, "clWindowFrame"},
    {clMenuText, "clMenuText"},
    {clWindowText, "clWindowText"},
    {clCaptionText, "clCaptionText"},
    {clActiveBorder, "clActiveBorder"},
    {clInactiveBorder, "clInactiveBorder"},
    {clAppWorkSpace, "clAppWorkSpace"},
    {clHighlight, "clHighlight"},
    {clHighlightText, "clHighlightText"},
    {clBtnFace, "clBtnFace"},
    {clBtnShadow, "clBtnShadow"},
    {clGrayText, "clGrayText"},
    {clBtnText, "clBtnText"},
    {clInactiveCaptionText, "clInactiveCaptionText"},
    {clBtnHighlight, "clBtnHighlight"},
    {cl3DDkShadow, "cl3DDkShadow"},
    {cl3DLight, "cl3DLight"},
    {clInfoText, "clInfoText"},
    {clInfoBk, "clInfoBk"},
    {clNone, "clNone"},
    {clDefault, "clDefault"},
};

// Turns a colour into plain RGB. With the top bit set, the low byte is an index into the palette:
// 0x8000000F picks entry 15, which is 0xF0F0F0. Other values are RGB already.
TColor ColorToRGB(TColor Color) {
    // The system palette, by index ($00BBGGRR).
    static constexpr TColor System[] = {
        0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000, 0x000000,
        0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xFF9933, 0xFFFFFF, 0xF0F0F0, 0xA0A0A0, 0x6D6D6D,
        0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000, 0xE1FFFF,
    };
    // Unsigned, so that testing and masking the top bit does not depend on the sign.
    auto u = static_cast<std::uint32_t>(Color);
    if (u & 0x80000000u) {
        std::uint32_t i = u & 0xFFu;
        // The palette has 25 entries; an index from 25 up gives black instead of reading past the
        // end.
        return i < std::size(System) ? System[i] : clBlack;
    }
    // Drops the top byte, so 0x02123456 becomes 0x123456.
    return TColor(u & 0xFFFFFFu);
}
