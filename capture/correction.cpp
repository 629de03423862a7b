// SPDX-License-Identifier: GPL-3.0-or-later
#include "correction.h"

#include <cmath>

namespace km::capture {

// Matching ignores case and surrounding spaces. Any other text must parse as a positive finite
// number, taken as K in °C.
std::optional<double> materialK(QStringView text, QString* why) {
    const QString t = text.trimmed().toString().toLower();
    if (t == QLatin1String("cu")) return 234.5;
    if (t == QLatin1String("al")) return 228.0;
    bool ok = false;
    const double k = t.toDouble(&ok);
    if (ok && std::isfinite(k) && k > 0) return k;
    if (why) *why = QStringLiteral("cu, al or K (a positive number, in °C), not \"%1\"").arg(text);
    return std::nullopt;
}

// K + t and K + ref must both be positive, so apply never divides by zero or flips the sign.
// Example: copper at 30 °C referred to 20 °C scales 1.000 ohm by 254.5 / 264.5, about 0.962 ohm.
// When materialK fails, its own *why stands.
std::optional<TemperatureCorrection> makeCorrection(double partC, QStringView material, double refC,
                                                    QString* why) {
    const auto k = materialK(material, why);
    if (!k) return std::nullopt;
    if (!std::isfinite(partC) || !std::isfinite(refC) || *k + partC <= 0 || *k + refC <= 0) {
        if (why) *why = QStringLiteral("temperatures must lie above -%1 °C for this material").arg(*k);
        return std::nullopt;
    }
    return TemperatureCorrection{partC, *k, refC, material.trimmed().toString().toLower()};
}

} // namespace km::capture
