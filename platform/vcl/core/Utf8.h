// UTF-8 and code points, as the form stream's strings are kept in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 <-> code points; DecodeUtf8 is false on malformed input (overlong forms,
// surrogates and values past U+10FFFF included).
bool DecodeUtf8(std::string_view S, std::vector<std::uint32_t>& Out);
std::string EncodeUtf8(const std::vector<std::uint32_t>& CodePoints);
// Appends the UTF-8 bytes of one code point.
void AppendUtf8(std::string& Out, std::uint32_t CodePoint);
