// The text form of form streams, as the form compiler reads and writes it:
//
//   object Form1: TForm1
//     Caption = 'Tolvane'
//     Font.Height = -17
//     Data = { 0100FF }
//     object Panel1: TPanel
//     end
//   end
#pragma once

#include <string>
#include <string_view>

#include "Filer.h"

// A fault in a text form: the line and column where it was found and what was expected.
class EParserError : public Exception {
public:
    EParserError(int Line, int Column, const std::string& What);
    int Line() const { return FLine; }
    int Column() const { return FColumn; }

private:
    int FLine, FColumn;
};

TStreamObject ParseFormText(std::string_view Text);
// EConvertError for values text cannot carry (infinities and NaNs).
std::string FormTreeToText(const TStreamObject& Root);

// Whole conversions between the two forms.
std::vector<std::uint8_t> ObjectTextToBinary(std::string_view Text);
std::string ObjectBinaryToText(std::span<const std::uint8_t> Data);
