// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window as the program's mode: shown until closed, or rendered once into a picture.

#include <QByteArray>
#include <QList>
#include <QString>

namespace km {

class Handoff;

// Renders the window's client area after feeding frames (bytes as received from the meter) into a PNG file;
// 0, or 1 after saying why on stderr.
int RunWindowScreenshot(const QString& file, const QList<QByteArray>& frames);

// The window, with its session, until it is closed; devicePath (may be empty) binds it to that bridge.
int RunWindow(const QString& devicePath, Handoff& handoff);

} // namespace km
