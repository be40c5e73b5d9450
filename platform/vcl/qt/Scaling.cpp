// The screen's resolution, and the arithmetic that scales sizes to it.
#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>

#include "Graphics.h"

int MulDiv(int A, int B, int C) {
    if (C == 0) return -1;
    long long p = static_cast<long long>(A) * B;
    long long q = p / C, r = p % C;
    // Round halves away from zero.
    if (2 * std::llabs(r) >= std::llabs(static_cast<long long>(C))) q += ((p < 0) != (C < 0)) ? -1 : 1;
    return static_cast<int>(q);
}

int ScreenPixelsPerInch() {
    if (qGuiApp)
        if (QScreen* s = QGuiApplication::primaryScreen()) return qRound(s->logicalDotsPerInchY());
    return 96;
}
