// The test form's text, read from the source tree by path compiled into the tests.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

inline std::string TestFormText() {
    std::ifstream in(TOLVANE_TEST_FORM);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
