// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Bundled artwork and the seven-segment font, registered once per process.

#include <QString>

namespace km {

// The family the LCD displays ask for; it resolves to the bundled DSEG7 Classic.
inline constexpr const char* kLcdFontFamily = "lumora7SegFont";
inline constexpr const char* kLcdFontTarget = "DSEG7 Classic";

// Registers the resources and the font; safe to call more than once.
// Returns false when the bundled font could not be loaded.
bool InitAppResources();

// ":/km305/icons/<name>.svg"
QString IconPath(const QString& name);

// A bundled text (":/km305/about/LICENSE", ...), empty when missing.
QString ResourceText(const QString& path);

} // namespace km
