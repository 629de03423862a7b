// SPDX-License-Identifier: GPL-3.0-or-later
#include "limitsbox.h"

#include "spcsummary.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace km {

namespace {

// Each item's data is the suffix withUnit appends to a plain number: "m", nothing for Ohm, or "k".
// The % item exists for the tolerance only and appends "%". Being first, % is the tolerance's
// default.
QComboBox* unitBox(QWidget* parent, bool percent) {
    auto* b = new QComboBox(parent);
    if (percent) b->addItem(QStringLiteral("%"), QStringLiteral("%"));
    b->addItem(QStringLiteral("mOhm"), QStringLiteral("m"));
    b->addItem(QStringLiteral("Ohm"), QString());
    b->addItem(QStringLiteral("KOhm"), QStringLiteral("k"));
    return b;
}

// A field and its unit side by side.
QWidget* pair(QWidget* parent, QLineEdit* edit, QComboBox* unit) {
    // Zero margins keep the paired row aligned with the form's other rows. The edit takes the
    // spare width and the unit box keeps its natural size.
    auto* w = new QWidget(parent);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(edit, 1);
    h->addWidget(unit);
    return w;
}

} // namespace

// The order matters here: the edits and unit boxes must exist before buildPages places them, and
// m_pages must exist before the mode box is connected to it and before the layout adds it.
LimitsBox::LimitsBox(QWidget* parent) : QGroupBox(QStringLiteral("Limits"), parent) {
    setObjectName(QStringLiteral("LimitsBox"));
    m_mode = new QComboBox(this);
    m_mode->setObjectName(QStringLiteral("LimitsMode"));
    m_mode->addItem(QStringLiteral("LO / HI"));
    m_mode->addItem(QStringLiteral("Nominal \u00b1 tolerance"));

    auto edit = [this](const char* name, const QString& hint) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        e->setPlaceholderText(hint);
        connect(e, &QLineEdit::returnPressed, this, &LimitsBox::apply);
        return e;
    };
    m_lo = edit("LimitLo", QStringLiteral("e.g. 99.5"));
    m_hi = edit("LimitHi", QStringLiteral("e.g. 100.5"));
    m_nominal = edit("LimitNominal", QStringLiteral("e.g. 100"));
    m_tolerance = edit("LimitTolerance", QStringLiteral("e.g. 0.5"));
    m_rangeUnit = unitBox(this, false);
    m_rangeUnit->setObjectName(QStringLiteral("LimitRangeUnit"));
    m_nominalUnit = unitBox(this, false);
    m_toleranceUnit = unitBox(this, true);
    m_toleranceUnit->setObjectName(QStringLiteral("LimitToleranceUnit"));

    buildPages();
    // Mode index equals page index: 0 is LO / HI and 1 is nominal, in the order buildPages adds
    // them.
    connect(m_mode, &QComboBox::currentIndexChanged, m_pages, &QStackedWidget::setCurrentIndex);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("LimitsError"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: #c02020"));
    m_error->hide();

    auto* applyButton = new QPushButton(QStringLiteral("Apply"), this);
    applyButton->setObjectName(QStringLiteral("LimitsApply"));
    connect(applyButton, &QPushButton::clicked, this, &LimitsBox::apply);
    auto* clearButton = new QPushButton(QStringLiteral("No limits"), this);
    clearButton->setObjectName(QStringLiteral("LimitsClear"));
    connect(clearButton, &QPushButton::clicked, this, &LimitsBox::clearLimits);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(applyButton);
    buttons->addWidget(clearButton);

    auto* v = new QVBoxLayout(this);
    v->addWidget(m_mode);
    v->addWidget(m_pages);
    v->addLayout(buttons);
    v->addWidget(m_error);

    nameAndOrder(applyButton, clearButton);
    // Only activated, which a user's pick raises, marks the unit as chosen. followReadingUnit and
    // showLimits set the index from code and leave the flag alone. The tolerance unit is left out
    // because readings never move it.
    for (QComboBox* unit : {m_rangeUnit, m_nominalUnit})
        connect(unit, &QComboBox::activated, this, [this] { m_unitPicked = true; });
    for (QLineEdit* e : {m_lo, m_hi, m_nominal, m_tolerance}) {
        tintPlaceholder(e);
        e->installEventFilter(this);
    }
}

// LO / HI on one page, nominal and tolerance on the other.
void LimitsBox::buildPages() {
    auto* range = new QWidget(this);
    auto* rangeForm = new QFormLayout(range);
    rangeForm->setContentsMargins(0, 0, 0, 0);
    rangeForm->addRow(QStringLiteral("LO"), m_lo);
    rangeForm->addRow(QStringLiteral("HI"), m_hi);
    rangeForm->addRow(QStringLiteral("Unit"), m_rangeUnit);
    auto* nominal = new QWidget(this);
    auto* nominalForm = new QFormLayout(nominal);
    nominalForm->setContentsMargins(0, 0, 0, 0);
    nominalForm->addRow(QStringLiteral("Nominal"), pair(nominal, m_nominal, m_nominalUnit));
    nominalForm->addRow(QStringLiteral("\u00b1"), pair(nominal, m_tolerance, m_toleranceUnit));
    m_pages = new QStackedWidget(this);
    m_pages->addWidget(range);
    m_pages->addWidget(nominal);
}

void LimitsBox::nameAndOrder(QWidget* applyButton, QWidget* clearButton) {
    // Named for a screen reader: a field beside its unit has no label of its own.
    const std::pair<QWidget*, const char*> names[] = {
        {m_mode, "Limits as"},        {m_lo, "LO limit"},
        {m_hi, "HI limit"},           {m_rangeUnit, "Unit of LO and HI"},
        {m_nominal, "Nominal value"}, {m_nominalUnit, "Unit of the nominal value"},
        {m_tolerance, "Tolerance"},   {m_toleranceUnit, "Unit of the tolerance"},
    };
    for (const auto& [w, name] : names)
        w->setAccessibleName(QString::fromLatin1(name));
    // Each field, then its unit, top to bottom.
    const QList<QWidget*> chain{m_mode,      m_lo,          m_hi,        m_rangeUnit,
                                m_nominal,   m_nominalUnit, m_tolerance, m_toleranceUnit,
                                applyButton, clearButton};
    for (qsizetype i = 0; i + 1 < chain.size(); ++i)
        setTabOrder(chain[i], chain[i + 1]);
}

// m_applied becomes an empty Limits rather than nothing. When those empty limits come back through
// showLimits, they match it and the fields are left as they are.
void LimitsBox::clearLimits() {
    for (QLineEdit* e : {m_lo, m_hi, m_nominal, m_tolerance})
        e->clear();
    m_error->hide();
    m_applied = Limits{};
    emit limitsChosen(Limits{});
}

// Installed on the four edits. Each edit is re-tinted from its own palette once that palette has
// changed.
bool LimitsBox::eventFilter(QObject* watched, QEvent* event) {
    // Each field once its own colours are known (a new desktop palette reaches it after the box).
    if (event->type() == QEvent::PaletteChange)
        if (auto* e = qobject_cast<QLineEdit*>(watched)) tintPlaceholder(e);
    return QGroupBox::eventFilter(watched, event);
}

// For black text on a white base, each channel is (6 * 0 + 4 * 255) / 10 = 102, giving a hint of
// (102, 102, 102). setPalette raises another PaletteChange on the field, and the equality check
// ends that second round.
void LimitsBox::tintPlaceholder(QLineEdit* e) {
    // Six parts text to four parts background: at least 4.5:1 on black or white, and clearly
    // lighter than typed text.
    QPalette pal = e->palette();
    const QColor text = pal.color(QPalette::Text), base = pal.color(QPalette::Base);
    const auto mix = [](int t, int b) { return (6 * t + 4 * b) / 10; };
    const QColor hint(mix(text.red(), base.red()), mix(text.green(), base.green()),
                      mix(text.blue(), base.blue()));
    if (pal.color(QPalette::PlaceholderText) == hint) return; // our own change coming back
    pal.setColor(QPalette::PlaceholderText, hint);
    e->setPalette(pal);
}

// MatchFixedString compares case-insensitively, so "kohm" finds KOhm. A unit that is not listed
// leaves the box unchanged, and so does any call once the user has picked a unit.
void LimitsBox::followReadingUnit(const QString& unit) {
    if (m_unitPicked) return;
    for (QComboBox* box : {m_rangeUnit, m_nominalUnit})
        if (const int i = box->findText(unit.trimmed(), Qt::MatchFixedString); i >= 0)
            box->setCurrentIndex(i);
}

// With mOhm beside it, "99.5" becomes "99.5m"; "1.2k" stays as typed; a blank field stays blank.
QString LimitsBox::withUnit(const QString& text, const QComboBox* unit) const {
    const QString t = text.trimmed();
    if (t.isEmpty()) return t;
    // A typed prefix or unit wins over the box beside the field.
    if (!t.back().isDigit() && t.back() != u'.') return t;
    return t + unit->currentData().toString();
}

// LO and HI are joined as "lo:hi" even when one side is blank, as in ":100.5", and parseLimits
// decides what that means. The error label is shown only on failure, but its text is replaced on
// every call.
std::optional<Limits> LimitsBox::limitsFromFields() {
    QString why;
    std::optional<Limits> l;
    if (m_mode->currentIndex() == 0) {
        const QString lo = withUnit(m_lo->text(), m_rangeUnit);
        const QString hi = withUnit(m_hi->text(), m_rangeUnit);
        l = parseLimits(QString(lo + u':' + hi), &why);
    } else {
        l = limitsFromNominal(withUnit(m_nominal->text(), m_nominalUnit),
                              withUnit(m_tolerance->text(), m_toleranceUnit), &why);
    }
    m_error->setVisible(!l);
    m_error->setText(why);
    return l;
}

// On failure nothing is emitted, and m_applied keeps the last good limits.
void LimitsBox::apply() {
    if (const auto l = limitsFromFields()) {
        m_applied = *l;
        emit limitsChosen(*l);
    }
}

void LimitsBox::showLimits(const Limits& limits) {
    // Coming back from what this box applied: the user's own words stay.
    if (m_applied && *m_applied == limits) {
        m_error->hide();
        return;
    }
    // From here the fields show limits from elsewhere. The last applied ones must therefore be
    // written out again if they return.
    m_applied.reset();
    // None set: the fields stay empty, the units where the readings put them.
    if (!limits.isSet()) {
        for (QLineEdit* e : {m_lo, m_hi, m_nominal, m_tolerance})
            e->clear();
        m_error->hide();
        return;
    }
    // The unit is chosen by the larger magnitude of the two limits, a missing one counting as
    // zero. Both values are scaled by its factor and shown with up to ten significant digits. The
    // mode switches to LO / HI even if the nominal page was showing.
    const EngineeringUnit unit = engineeringUnitFor(
        std::max(limits.lo ? std::abs(*limits.lo) : 0.0, limits.hi ? std::abs(*limits.hi) : 0.0));
    m_mode->setCurrentIndex(0);
    const int index = m_rangeUnit->findText(unit.name);
    if (index >= 0) m_rangeUnit->setCurrentIndex(index);
    auto text = [&](std::optional<double> v) {
        return v ? QString::number(*v * unit.factor, 'g', 10) : QString();
    };
    m_lo->setText(text(limits.lo));
    m_hi->setText(text(limits.hi));
    m_error->hide();
}

} // namespace km
