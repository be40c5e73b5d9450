/*
 * Turns values into text for Format, supplies a millisecond clock and compares identifiers without
 * regard to case. FormatV scans the format string once, converts one argument for each directive
 * and pads the result; floating-point directives go through FloatText, which takes the decimal
 * separator from the shared FormatSettings. The clock reads either the steady clock or a
 * replacement function, which is guarded by its own lock.
 */
#include "SysUtils.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <locale>
#include <mutex>

namespace {

char LocaleDecimalSeparator() {
    try {
        return std::use_facet<std::numpunct<char>>(std::locale("")).decimal_point();
    } catch (const std::exception&) {
        return '.';  // no usable locale in the environment
    }
}

// Being marked noreturn lets the branches in FormatV that call it leave their variables
// unassigned.
[[noreturn]] void FormatError(std::string_view Fmt) {
    throw EConvertError("Format '" + std::string(Fmt) + "' invalid or incompatible with argument");
}

std::string FloatText(long double V, char Kind, int Prec) {
    char buf[512];
    std::to_chars_result r{};
    // Infinities and NaN are settled first, so the steps below deal only with digits.
    if (!std::isfinite(V)) return std::isnan(V) ? "NAN" : (V < 0 ? "-INF" : "INF");
    switch (Kind) {
        case 'f':
        case 'n':
            r = std::to_chars(buf, buf + sizeof buf, V, std::chars_format::fixed, Prec < 0 ? 2 : Prec);
            break;
        case 'e':
            // For 'e' the precision counts all significant digits, while to_chars counts those
            // after the point, hence one less: 3 becomes 2, so 1234.5 starts "1.23". The default
            // of 14 gives 15 digits.
            r = std::to_chars(buf, buf + sizeof buf, V, std::chars_format::scientific,
                              Prec < 0 ? 14 : (Prec > 0 ? Prec - 1 : 0));
            break;
        default:
            r = std::to_chars(buf, buf + sizeof buf, V, std::chars_format::general, Prec < 0 ? 15 : Prec);
            break;
    }
    // Text that does not fit the buffer ends up here; 1.0 with 'f' and precision 600 would need
    // 602 characters and yields "?".
    if (r.ec != std::errc()) return "?";
    std::string s(buf, r.ptr);
    if (Kind == 'e' || Kind == 'g') {
        // Exponents are written as E+ddd / E-ddd.
        auto e = s.find('e');
        if (e != std::string::npos) {
            // to_chars writes at least two exponent digits, and this pads them to three: "1.5e+07"
            // becomes "1.5E+007".
            std::string mant = s.substr(0, e), exp = s.substr(e + 1);
            char sign = '+';
            if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) sign = exp[0], exp.erase(0, 1);
            while (exp.size() < 3) exp.insert(exp.begin(), '0');
            s = mant + "E" + sign + exp;
        }
    }
    if (Kind == 'n') {
        // Thousands grouping with commas, as the 'n' directive asks.
        auto dot = s.find('.');
        std::size_t intEnd = dot == std::string::npos ? s.size() : dot;
        std::size_t intStart = (s[0] == '-') ? 1 : 0;
        // Working from the right keeps the remaining positions valid after each insertion.
        // "1234567.80" has intEnd 7, so commas go in at 4 and then 1, giving "1,234,567.80". For
        // "-123" i starts at 1, equal to intStart, and no comma follows the sign.
        for (std::ptrdiff_t i = std::ptrdiff_t(intEnd) - 3; i > std::ptrdiff_t(intStart); i -= 3)
            s.insert(std::size_t(i), ",");
    }
    // Done last, because the grouping above looks for '.' to find the end of the integer part.
    for (char& c : s)
        if (c == '.') c = FormatSettings().DecimalSeparator;
    return s;
}

std::mutex ClockLock;
std::function<std::uint32_t()> ClockSource;

}  // namespace

TFormatSettings& FormatSettings() {
    // The locale is read once, on the first call. Callers share this object, so a change made
    // through the reference affects later formatting everywhere.
    static TFormatSettings settings{LocaleDecimalSeparator()};
    return settings;
}

// Each directive consumes the next argument and "%%" consumes none. Arguments left over at the end
// are ignored, whereas a missing one raises EConvertError.
std::string FormatV(std::string_view Fmt, const std::vector<TVarRec>& Args) {
    std::string out;
    std::size_t argIndex = 0;
    for (std::size_t i = 0; i < Fmt.size(); ++i) {
        char c = Fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (++i >= Fmt.size()) FormatError(Fmt);
        if (Fmt[i] == '%') {
            out += '%';
            continue;
        }
        bool left = false;
        if (Fmt[i] == '-') left = true, ++i;
        int width = 0, prec = -1;
        while (i < Fmt.size() && Fmt[i] >= '0' && Fmt[i] <= '9') width = width * 10 + (Fmt[i++] - '0');
        if (i < Fmt.size() && Fmt[i] == '.') {
            // A point without digits means precision 0, which differs from -1 for none given:
            // "%.s" yields an empty string and "%s" the whole one.
            prec = 0;
            ++i;
            while (i < Fmt.size() && Fmt[i] >= '0' && Fmt[i] <= '9') prec = prec * 10 + (Fmt[i++] - '0');
        }
        if (i >= Fmt.size() || argIndex >= Args.size() || width > 4096 || prec > 4096) FormatError(Fmt);
        char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(Fmt[i])));
        const TVarRec& arg = Args[argIndex++];
        std::string field;
        switch (kind) {
            case 'd':
            case 'u':
            case 'x': {
                std::uint64_t mag;
                bool neg = false;
                if (auto* s = std::get_if<std::int64_t>(&arg)) {
                    if (kind != 'd' && *s < 0) FormatError(Fmt);
                    neg = *s < 0;
                    // Negating in unsigned arithmetic also works for the smallest 64-bit value,
                    // whose magnitude 2^63 has no signed counterpart.
                    mag = neg ? std::uint64_t(0) - std::uint64_t(*s) : std::uint64_t(*s);
                } else if (auto* u = std::get_if<std::uint64_t>(&arg)) {
                    mag = *u;
                } else {
                    FormatError(Fmt);
                }
                char buf[32];
                auto r = std::to_chars(buf, buf + sizeof buf, mag, kind == 'x' ? 16 : 10);
                std::string digits(buf, r.ptr);
                if (kind == 'x')
                    for (char& d : digits) d = static_cast<char>(std::toupper(static_cast<unsigned char>(d)));
                // The precision is a minimum digit count for integers.
                if (prec > 0 && digits.size() < std::size_t(prec))
                    digits.insert(0, std::size_t(prec) - digits.size(), '0');
                // The sign is added after the zeros, so "%.4d" with -7 gives "-0007"; a width of 6
                // then puts one blank before it.
                field = (neg ? "-" : "") + digits;
                break;
            }
            case 'e':
            case 'f':
            case 'g':
            case 'n': {
                long double v;
                // Integers are not converted: an integer argument for a floating-point directive
                // raises the error.
                if (auto* f = std::get_if<long double>(&arg))
                    v = *f;
                else
                    FormatError(Fmt);
                field = FloatText(v, kind, prec);
                break;
            }
            case 's': {
                auto* s = std::get_if<std::string>(&arg);
                if (!s) FormatError(Fmt);
                field = *s;
                // For strings the precision is a maximum, counted in bytes.
                if (prec >= 0 && field.size() > std::size_t(prec)) field.resize(std::size_t(prec));
                break;
            }
            case 'p': {
                auto* p = std::get_if<const void*>(&arg);
                if (!p) FormatError(Fmt);
                char buf[32];
                auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(*p), 16);
                field.assign(buf, r.ptr);
                for (char& d : field) d = static_cast<char>(std::toupper(static_cast<unsigned char>(d)));
                // Fills up to two digits per pointer byte, which is 16 digits where pointers have
                // 8 bytes.
                field.insert(0, 2 * sizeof(void*) > field.size() ? 2 * sizeof(void*) - field.size() : 0, '0');
                break;
            }
            default:
                FormatError(Fmt);
        }
        // The width is a minimum, so longer fields are never cut.
        if (field.size() < std::size_t(width)) {
            std::string pad(std::size_t(width) - field.size(), ' ');
            field = left ? field + pad : pad + field;
        }
        out += field;
    }
    return out;
}

std::uint32_t GetTickCount() {
    {
        std::lock_guard lock(ClockLock);
        // The replacement runs with ClockLock held, so it must not call GetTickCount or
        // SetTickCountSource itself; the mutex is not recursive.
        if (ClockSource) return ClockSource();
    }
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits, so the count wraps after about 49.7 days. Unsigned
    // subtraction still gives the right interval across the wrap: 0x10 - 0xFFFFFFF0 is 32.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SetTickCountSource(std::function<std::uint32_t()> Source) {
    std::lock_guard lock(ClockLock);
    ClockSource = std::move(Source);
}

// Compares byte by byte, so texts of different length never match. The casts to unsigned char are
// required because tolower is undefined for negative values other than EOF.
bool SameText(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (std::size_t i = 0; i < A.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i])))
            return false;
    return true;
}
