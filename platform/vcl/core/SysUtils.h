// Exceptions, Format and the millisecond clock of the class library.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Base of every exception the class library and the components raise: it carries a
// message text, which the application's default handler shows.
class Exception : public std::exception {
public:
    explicit Exception(std::string Message) : FMessage(std::move(Message)) {}
    const std::string& Message() const { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

class EConvertError : public Exception {
    using Exception::Exception;
};
class EComponentError : public Exception {
    using Exception::Exception;
};
class EOSError : public Exception {
    using Exception::Exception;
};
class ERangeError : public Exception {
    using Exception::Exception;
};

// The heap's out-of-memory exception: operator new already raises std::bad_alloc.
using EOutOfMemory = std::bad_alloc;

// Number formatting settings; DecimalSeparator starts as the user's locale has it.
struct TFormatSettings {
    char DecimalSeparator = '.';
};
TFormatSettings& FormatSettings();

// One argument of Format.
using TVarRec = std::variant<std::int64_t, std::uint64_t, long double, std::string, const void*>;

// Format: %[-][width][.prec]{d,u,x,e,f,g,n,s,p} and %%. Floats use
// FormatSettings().DecimalSeparator. A directive that does not fit its argument, or a
// missing argument, raises EConvertError.
std::string FormatV(std::string_view Fmt, const std::vector<TVarRec>& Args);

namespace detail {
inline TVarRec ToVarRec(bool v) {
    return std::int64_t(v);
}
template <class T>
TVarRec ToVarRec(const T& v) {
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
        return std::int64_t(v);
    else if constexpr (std::is_integral_v<T>)
        return std::uint64_t(v);
    else if constexpr (std::is_floating_point_v<T>)
        return static_cast<long double>(v);
    else if constexpr (std::is_pointer_v<T> && !std::is_convertible_v<T, const char*>)
        return static_cast<const void*>(v);
    else
        return std::string(v);
}
}  // namespace detail

template <class... Args>
std::string Format(std::string_view Fmt, const Args&... args) {
    return FormatV(Fmt, {detail::ToVarRec(args)...});
}

// Milliseconds since an arbitrary start, 32 bits wide, wrapping like the system clock.
std::uint32_t GetTickCount();
// Tests replace the clock; an empty function restores the real one.
void SetTickCountSource(std::function<std::uint32_t()> Source);

// Case-insensitive comparison of identifiers (names of classes, properties, idents).
bool SameText(std::string_view A, std::string_view B);
