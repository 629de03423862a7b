// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Temperature correction for windings: a resistance measured at the part's temperature t,
// referred to the reference temperature (default 20 °C) by the material's inferred
// zero-resistance temperature K: R_ref = R_t x (K + ref) / (K + t). Copper 234.5, aluminium
// 228 (IEC 60228), or K given as a number.

#include <QString>
#include <QStringView>

#include <optional>

namespace km::capture {

struct TemperatureCorrection {
    double partC = 20; // --temperature
    double k = 234.5;  // --material
    double refC = 20;  // --ref-temperature
    QString material;  // as given: "cu", "al" or the number
    double apply(double ohms) const { return ohms * (k + refC) / (k + partC); }
};

// "cu" -> 234.5, "al" -> 228, or a number (any case; "Cu" too).
std::optional<double> materialK(QStringView text, QString* why = nullptr);

// The correction, checked: both temperatures above -K (else the ratio is meaningless).
std::optional<TemperatureCorrection> makeCorrection(double partC, QStringView material, double refC,
                                                    QString* why = nullptr);

} // namespace km::capture
