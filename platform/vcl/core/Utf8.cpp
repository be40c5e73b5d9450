/*
 * Converts between UTF-8 bytes and lists of code points. Decoding is strict: the first bad
 * sequence makes the whole string fail, and Out then holds just the code points read before it.
 * Encoding picks one to four bytes by the size of the number alone.
 */
#include "Utf8.h"

void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool DecodeUtf8(std::string_view s, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<std::uint8_t>(s[i]);
        std::uint32_t cp;
        int extra;
        if (b < 0x80)
            cp = b, extra = 0;
        else if ((b & 0xE0) == 0xC0)
            cp = b & 0x1F, extra = 1;
        else if ((b & 0xF0) == 0xE0)
            cp = b & 0x0F, extra = 2;
        else if ((b & 0xF8) == 0xF0)
            cp = b & 0x07, extra = 3;
        else
            return false;
        // The loop condition keeps i below the size, so this subtraction cannot wrap.
        if (std::size_t(extra) > s.size() - i - 1) return false;
        for (int k = 1; k <= extra; ++k) {
            auto c = static_cast<std::uint8_t>(s[i + std::size_t(k)]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // The number of continuation bytes indexes the table: C0 80 decodes to 0 with one extra
        // byte, below 0x80, and is refused.
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += std::size_t(extra) + 1;
    }
    return true;
}

std::string EncodeUtf8(const std::vector<std::uint32_t>& cps) {
    std::string out;
    for (auto cp : cps) AppendUtf8(out, cp);
    return out;
}
