// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The user's limits, as LO and HI or as a nominal value with a tolerance (% or absolute),
// in any unit: a plain number is read in the unit chosen beside it, a typed prefix
// ("99.5m", "1.2k") wins. Apply hands them on; a mistake is shown, nothing applied.

#include "readinglimits.h"

#include <QGroupBox>

class QComboBox;
class QLabel;
class QLineEdit;
class QStackedWidget;

namespace km {

class LimitsBox : public QGroupBox {
    Q_OBJECT
public:
    explicit LimitsBox(QWidget* parent = nullptr);

    // Shows limits set elsewhere (the command line, the table) as LO and HI; the limits this
    // box applied last leave the fields as the user typed them (nominal and tolerance too).
    void showLimits(const Limits& limits);
    // The readings' unit ("mOhm", "Ohm", "KOhm"): the units a plain number is read in follow
    // it until the user picks one.
    void followReadingUnit(const QString& unit);
    // What the fields say now; nothing (with the reason shown) when they make no limits.
    std::optional<Limits> limitsFromFields();

signals:
    void limitsChosen(const km::Limits& limits);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildPages();
    // Every field named for a screen reader; Tab goes each field, then its unit, top to bottom.
    void nameAndOrder(QWidget* applyButton, QWidget* clearButton);
    void apply();
    void clearLimits();
    // Placeholders readable on light and dark palettes alike.
    void tintPlaceholder(QLineEdit* edit);
    QString withUnit(const QString& text, const QComboBox* unit) const;

    QComboBox* m_mode = nullptr;
    QStackedWidget* m_pages = nullptr;
    QLineEdit* m_lo = nullptr;
    QLineEdit* m_hi = nullptr;
    QComboBox* m_rangeUnit = nullptr;
    QLineEdit* m_nominal = nullptr;
    QComboBox* m_nominalUnit = nullptr;
    QLineEdit* m_tolerance = nullptr;
    QComboBox* m_toleranceUnit = nullptr;
    QLabel* m_error = nullptr;
    std::optional<Limits> m_applied; // what Apply handed on last
    bool m_unitPicked = false;       // the user chose a unit: readings no longer move it
};

} // namespace km
