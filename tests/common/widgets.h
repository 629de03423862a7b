// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Finding a window's controls by their object names.

#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

namespace km::test {

// The child of w named `name`; a missing one fails the test (and gives nullptr).
template <typename T = QWidget> T* child(const QWidget& w, const char* name) {
    T* c = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

} // namespace km::test
