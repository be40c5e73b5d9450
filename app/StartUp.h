// Errors that end the window program before its window opens.
#pragma once

#include <string>

// Says Reason as the program's one line on standard error ("tolvane: " and Reason) and,
// where the window could open (Display), in an error box with the program's title too: a
// program started from the desktop's menu has no terminal to show the line. Starts Qt for
// the box, and returns once the box is closed.
void ReportStartUpError(const std::string& Reason, bool Display);
