// SPDX-License-Identifier: GPL-3.0-or-later
// The node lock on Windows: the file opened without sharing. Any other open of it, by a km305
// or by any other program, fails with a sharing violation while the lock lives.
#include "bridgehold.h"

#include <windows.h>

namespace km::hid {

std::unique_ptr<NodeLock> NodeLock::take(const QString& file, OpenError* error) {
    auto fail = [error](OpenError e) {
        if (error) *error = e;
        return std::unique_ptr<NodeLock>();
    };
    if (file.isEmpty()) return fail(OpenError::NotFound);
    const std::wstring name = file.toStdWString();
    HANDLE h =
        CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return fail(OpenError::Held);
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return fail(OpenError::NotFound);
        case ERROR_ACCESS_DENIED:
            return fail(OpenError::PermissionDenied);
        default:
            return fail(OpenError::Other);
        }
    }
    if (error) *error = OpenError::None;
    return std::unique_ptr<NodeLock>(new NodeLock(reinterpret_cast<intptr_t>(h)));
}

NodeLock::~NodeLock() {
    CloseHandle(reinterpret_cast<HANDLE>(m_fd));
}

} // namespace km::hid
