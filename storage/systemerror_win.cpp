// SPDX-License-Identifier: GPL-3.0-or-later
#include "systemerror.h"

#include <windows.h>

namespace km {

QString windowsErrorText(unsigned long code) {
    wchar_t* text = nullptr;
    // FormatMessageW allocates the buffer and stores its address in text, hence the cast of &text.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // text stays null when the system has no message; trimmed drops the line break messages end
    // with.
    QString s = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(code);
    // Frees the buffer FormatMessageW allocated.
    if (text) LocalFree(text);
    return s;
}

} // namespace km
