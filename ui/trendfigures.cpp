// SPDX-License-Identifier: GPL-3.0-or-later
#include "trendfigures.h"

#include "spcsummary.h"

#include <QFormLayout>
#include <QLabel>

namespace km {

namespace {

// A fraction shown as a percent with one decimal: 0.9876 gives "98.8 %", and no value gives "-".
QString percent(const std::optional<double>& v) {
    return v ? QString::number(*v * 100.0, 'f', 1) + QStringLiteral(" %") : QStringLiteral("-");
}

} // namespace

TrendFigures::TrendFigures(QWidget* parent) : QWidget(parent), m_form(new QFormLayout(this)) {
    m_form->setContentsMargins(0, 0, 0, 0);
    // Each label starts as "-", is found by its object name and can be selected. Its minimum width
    // fits "-000.000 mOhm", so the column keeps its width as values change.
    auto add = [this](const QString& title, const char* name) {
        auto* l = new QLabel(QStringLiteral("-"), this);
        l->setObjectName(QString::fromLatin1(name));
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        l->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("-000.000 mOhm")));
        // Rows appear in the order of the add calls, so anything given to addRow comes after them.
        m_form->addRow(title, l);
        return l;
    };
    m_count = add(QStringLiteral("Count"), "StatCount");
    m_noValue = add(QStringLiteral("No value"), "StatNoValue");
    m_min = add(QStringLiteral("Min"), "StatMin");
    m_max = add(QStringLiteral("Max"), "StatMax");
    m_mean = add(QStringLiteral("Mean"), "StatMean");
    m_stdDev = add(QStringLiteral("Std dev"), "StatStdDev");
    m_sigma = add(QStringLiteral("Sigma within"), "StatSigma");
    m_cp = add(QStringLiteral("Cp"), "StatCp");
    m_cpk = add(QStringLiteral("Cpk"), "StatCpk");
    m_pp = add(QStringLiteral("Pp"), "StatPp");
    m_ppk = add(QStringLiteral("Ppk"), "StatPpk");
    m_outside = add(QStringLiteral("Below / above"), "StatOutside");
    m_pass = add(QStringLiteral("PASS"), "StatPass");
    m_fail = add(QStringLiteral("FAIL"), "StatFail");
    m_yield = add(QStringLiteral("Yield"), "StatYield");
}

// The row is appended below every figure row made in the constructor.
void TrendFigures::addRow(const QString& title, QWidget* field) {
    m_form->addRow(title, field);
}

void TrendFigures::showFigures(const SpcFigures& f, const EngineeringUnit& u) {
    m_count->setText(QString::number(f.n));
    m_noValue->setText(QString::number(f.noValue));
    m_min->setText(formatIn(f.min, u));
    m_max->setText(formatIn(f.max, u));
    m_mean->setText(formatIn(f.mean, u));
    m_stdDev->setText(formatSpread(f.stdDev, u));
    m_sigma->setText(formatSpread(f.sigmaWithin, u));
    // Cp and Pp are passed both-limits, Cpk and Ppk any-limit. The Cp pair goes with sigma within,
    // the Pp pair with the standard deviation.
    const bool both = f.limits.lo && f.limits.hi;
    m_cp->setText(capabilityText(f.cp, f.sigmaWithin, both));
    m_cpk->setText(capabilityText(f.cpk, f.sigmaWithin, f.limits.isSet()));
    m_pp->setText(capabilityText(f.pp, f.stdDev, both));
    m_ppk->setText(capabilityText(f.ppk, f.stdDev, f.limits.isSet()));
    // With no limit set there is nothing to count outside, so "-" is shown.
    m_outside->setText(f.limits.isSet() ? QStringLiteral("%1 / %2").arg(f.below).arg(f.above)
                                        : QStringLiteral("-"));
    m_pass->setText(QString::number(f.pass));
    m_fail->setText(QString::number(f.fail));
    m_yield->setText(percent(f.yield));
}

} // namespace km
