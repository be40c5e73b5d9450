# Writes a C++ source that holds FILE's bytes as the array NAME (run with cmake -P).
file(READ "${FILE}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${NAME}'s image file.\n#include <cstddef>\n#include <cstdint>\n"
  "extern const std::uint8_t ${NAME}[] = {${bytes}};\nextern const std::size_t ${NAME}Size = sizeof ${NAME};\n")
