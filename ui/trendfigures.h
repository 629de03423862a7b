// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The trend window's figures: count, no value, min, max, mean, spreads, capability,
// outside counts, PASS, FAIL and yield, each a selectable label named Stat....

#include <QWidget>

class QFormLayout;
class QLabel;

namespace km {

struct EngineeringUnit;
struct SpcFigures;

class TrendFigures : public QWidget {
    Q_OBJECT
public:
    explicit TrendFigures(QWidget* parent = nullptr);
    // The figures in the unit given ("-" for what cannot be had).
    void showFigures(const SpcFigures& f, const EngineeringUnit& unit);
    // A row below the figures (the X axis choice).
    void addRow(const QString& title, QWidget* field);

private:
    QFormLayout* m_form;
    QLabel* m_count;
    QLabel* m_noValue;
    QLabel* m_min;
    QLabel* m_max;
    QLabel* m_mean;
    QLabel* m_stdDev;
    QLabel* m_sigma;
    QLabel* m_cp;
    QLabel* m_cpk;
    QLabel* m_pp;
    QLabel* m_ppk;
    QLabel* m_outside;
    QLabel* m_pass;
    QLabel* m_fail;
    QLabel* m_yield;
};

} // namespace km
