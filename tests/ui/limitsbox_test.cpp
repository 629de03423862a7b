// SPDX-License-Identifier: GPL-3.0-or-later
// The limits box: Tab goes field by field with each field's unit after it, what the user typed
// stays after Apply, and a plain number is read in the readings' unit.
#include "limitsbox.h"

#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

using namespace km;

namespace {

// Finds a child of the box by object name and type; when none matches it records a failure naming
// it and returns null.
template <typename T = QWidget> T* part(LimitsBox& box, const char* name) {
    auto* w = box.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

double contrast(const QColor& a, const QColor& b) {
    auto lum = [](const QColor& c) {
        auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    const double x = lum(a), y = lum(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

} // namespace

TEST(LimitsBox, TabGoesToEachFieldThenItsUnit) {
    LimitsBox box;
    box.show();
    auto* mode = part<QComboBox>(box, "LimitsMode");
    // Index 1 is the nominal-and-tolerance mode; its fields must be visible for the focus walk
    // below to find them.
    mode->setCurrentIndex(1);
    auto* nominal = part<QLineEdit>(box, "LimitNominal");
    auto* tolerance = part<QLineEdit>(box, "LimitTolerance");
    // Walks the focus chain from the nominal field, keeping only widgets that take Tab focus and
    // are visible inside the box, until four stops are collected.
    QList<QWidget*> chain;
    for (QWidget* w = nominal; chain.size() < 4; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&box)) chain << w;
    ASSERT_EQ(chain.size(), 4);
    EXPECT_EQ(chain[0], nominal);
    EXPECT_TRUE(qobject_cast<QComboBox*>(chain[1])) << "the nominal's unit";
    EXPECT_EQ(chain[2], tolerance);
    EXPECT_EQ(chain[3], part<QComboBox>(box, "LimitToleranceUnit"));
    // Each Tab stop also needs an accessible name, so a screen reader can tell the fields and unit
    // boxes apart.
    for (QWidget* w : chain)
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
}

TEST(LimitsBox, TypedNominalAndToleranceStayAfterApply) {
    LimitsBox box;
    // With readings in mOhm, the typed 100 means 0.1 Ohm, and the emitted limits are in base
    // units: 0.1 × (1 ∓ 0.01) gives 0.099 and 0.101.
    box.followReadingUnit(QStringLiteral("mOhm"));
    part<QComboBox>(box, "LimitsMode")->setCurrentIndex(1);
    part<QLineEdit>(box, "LimitNominal")->setText(QStringLiteral("100"));
    part<QLineEdit>(box, "LimitTolerance")->setText(QStringLiteral("1"));
    QSignalSpy chosen(&box, &LimitsBox::limitsChosen);
    part<QPushButton>(box, "LimitsApply")->click();
    ASSERT_EQ(chosen.size(), 1);
    const auto limits = chosen.first().first().value<Limits>();
    ASSERT_TRUE(limits.lo && limits.hi);
    EXPECT_NEAR(*limits.lo, 0.099, 1e-12); // 100 mOhm less 1 %
    EXPECT_NEAR(*limits.hi, 0.101, 1e-12);
    // Handing the same limits back must restore the nominal-and-tolerance view with the user's own
    // text, not a recomputed LO and HI.
    box.showLimits(limits); // the table hands them back
    EXPECT_EQ(part<QComboBox>(box, "LimitsMode")->currentIndex(), 1);
    EXPECT_EQ(part<QLineEdit>(box, "LimitNominal")->text(), QStringLiteral("100"));
    EXPECT_EQ(part<QLineEdit>(box, "LimitTolerance")->text(), QStringLiteral("1"));
    // Limits from elsewhere are shown as LO and HI.
    box.showLimits(Limits{0.5, 0.7});
    EXPECT_EQ(part<QComboBox>(box, "LimitsMode")->currentIndex(), 0);
    EXPECT_FALSE(part<QLineEdit>(box, "LimitLo")->text().isEmpty());
}

// Only the activated signal marks a user's choice, and setCurrentIndex alone does not emit it. The
// test therefore emits it by hand and then selects index 1 ("Ohm"), after which followReadingUnit
// no longer moves the unit.
TEST(LimitsBox, UnitFollowsTheReadingsUntilTheUserPicksOne) {
    LimitsBox box;
    auto* unit = part<QComboBox>(box, "LimitRangeUnit");
    box.showLimits(Limits{}); // none set: no unit forced
    box.followReadingUnit(QStringLiteral("mOhm"));
    EXPECT_EQ(unit->currentText(), QStringLiteral("mOhm"));
    box.followReadingUnit(QStringLiteral("KOhm"));
    EXPECT_EQ(unit->currentText(), QStringLiteral("KOhm"));
    emit unit->activated(1); // the user's own choice
    unit->setCurrentIndex(1);
    box.followReadingUnit(QStringLiteral("mOhm"));
    EXPECT_EQ(unit->currentText(), QStringLiteral("Ohm"));
}

// The light and the dark palette each get a placeholder colour only 10 % lighter than the base.
TEST(LimitsBox, PlaceholdersReadOnLightAndDarkPalettes) {
    for (const auto& [text, base] : {std::pair{QColor(Qt::black), QColor(Qt::white)},
                                     std::pair{QColor(Qt::white), QColor(30, 30, 30)}}) {
        LimitsBox box;
        QPalette pal = box.palette();
        pal.setColor(QPalette::Text, text);
        pal.setColor(QPalette::Base, base);
        pal.setColor(QPalette::PlaceholderText, base.lighter(110)); // a desktop's poor choice
        box.setPalette(pal);
        auto* lo = part<QLineEdit>(box, "LimitLo");
        // The box must replace that placeholder colour with one reaching at least 4.5:1 against
        // the base, the WCAG minimum for normal text.
        EXPECT_GE(contrast(lo->palette().color(QPalette::PlaceholderText), base), 4.5);
    }
}
