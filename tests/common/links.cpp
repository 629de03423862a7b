// SPDX-License-Identifier: GPL-3.0-or-later
#include "links.h"

namespace km::test {

// Counts every attempt, refused ones included; only when openable is true does the link become
// active and the opened handler run.
bool HandLink::Open() {
    ++opens;
    if (!openable) return false;
    active = true;
    if (opened) opened(this);
    return true;
}

// Closing an inactive link does nothing, so closes counts real closes only and the closed handler
// runs at most once per open.
void HandLink::Close() {
    if (!active) return;
    active = false;
    ++closes;
    if (closed) closed(this);
}

bool HandLink::Write(const uint8_t* Data, int32_t Len) {
    writes.emplace_back(Data, Data + Len);
    emit written();
    return writeResult;
}

bool HandLink::SetConfig(uint32_t Baudrate, uint32_t ReadTimeout, uint32_t WriteTimeout) {
    config = {Baudrate, ReadTimeout, WriteTimeout};
    return configResult;
}

void HandLink::answer(const QByteArray& hex) {
    const QByteArray bytes = QByteArray::fromHex(hex);
    if (readyRead) readyRead(reinterpret_cast<const uint8_t*>(bytes.constData()), int32_t(bytes.size()));
}

} // namespace km::test
