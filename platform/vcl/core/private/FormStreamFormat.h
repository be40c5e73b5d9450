// What the form stream's parser, writer and reader share: the signature that opens a
// stream and the integer value kinds. Inside the class library's core only.
#pragma once

#include <cstdint>

#include "Filer.h"

namespace formstream {

inline constexpr std::uint8_t Signature[4] = {'T', 'P', 'F', '0'};

inline bool IsIntType(TValueType t) {
    return t == TValueType::vaInt8 || t == TValueType::vaInt16 || t == TValueType::vaInt32 || t == TValueType::vaInt64;
}

}  // namespace formstream
