// SPDX-License-Identifier: GPL-3.0-or-later
#include "lcdpanel.h"

#include "alignededit.h"
#include "appresources.h"
#include "picture.h"

#include <QEvent>
#include <QFontInfo>
#include <QLabel>

#include <algorithm>

namespace km {

TLcdPanel::TLcdPanel(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("pnlLcd"));
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
    setAutoFillBackground(true);
    // The window colour of a document: white by default, dark on a dark desktop.
    setBackgroundRole(QPalette::Base);
    setGeometry(2, 2, 594, 199);

    // Made in this order: where marks overlap, the later one is on top.
    QLabel* usb = label("lcdUSB", QStringLiteral("USB"), 216, 144);
    const QString batteryNames[4] = {QStringLiteral("lcdBat1"), QStringLiteral("lcdBat2"),
                                     QStringLiteral("lcdBat3"), QStringLiteral("lcdBat4")};
    for (int i = 0; i < 4; ++i)
        m_battery[i] = picture(batteryNames[i].toLatin1().constData(), QStringLiteral("battery%1").arg(i + 1),
                               411, 14, 24, 11);
    m_indicators = {
        {&TPanelState::USB, usb},
        {&TPanelState::High, label("lcdH", QStringLiteral("HI"), 193, 35)},
        {&TPanelState::Low, label("lcdLo", QStringLiteral("LO"), 236, 35)},
        {&TPanelState::SetA, label("lcdSet", QStringLiteral("SET"), 139, 35)},
        {&TPanelState::Pass, label("lcdPass", QStringLiteral("PASS"), 315, 15)},
        {&TPanelState::BeepA, picture("lcdBeep", QStringLiteral("beeper"), 179, 6, 25, 25)},
        {&TPanelState::Fail, label("lcdFail", QStringLiteral("FAIL"), 283, 15)},
        {&TPanelState::Comp, label("lcdCOMp", QStringLiteral("COMP"), 235, 15)},
        {&TPanelState::M, label("lcdM", QStringLiteral("M"), 425, 35)},
        {&TPanelState::FTA, label("lcdFt", QStringLiteral("FT"), 411, 35)},
        {&TPanelState::Start, label("lcdStart", QStringLiteral("START"), 177, 170)},
        {&TPanelState::Hold, label("lcdHold", QStringLiteral("HOLD"), 177, 144)},
        {&TPanelState::BackLight, picture("lcdBackLight", QStringLiteral("backlight"), 139, 6, 25, 25)},
        {&TPanelState::Ohm, label("lcdOHM", QString(QChar(0x03A9)), 461, 113)},
        {&TPanelState::Auto, label("lcdAuto", QStringLiteral("AUTO"), 347, 35)},
        {&TPanelState::LoadNo, label("lcdLoadNo", QStringLiteral("LOAD.NO"), 223, 170)},
        {&TPanelState::Full, label("lcdFull", QStringLiteral("FULL"), 247, 144)},
        {&TPanelState::Ind, label("lcdInd", QStringLiteral("IND"), 355, 15)},
        {&TPanelState::Zero, label("lcdZero", QStringLiteral("ZERO"), 284, 35)},
    };
    m_unit = label("lcdUnit", QString(), 453, 113);
    m_unit->show(); // no property shows it: it stays on, empty until a frame brings a prefix
    m_ohm = findChild<QLabel*>(QStringLiteral("lcdOHM"));
    // Beside 71-pixel digits a 12-pixel unit is hard to read; the marks keep their places.
    for (QLabel* unit : {m_unit, m_ohm}) {
        QFont f = unit->font();
        f.setPixelSize(kUnitFontPx);
        unit->setFont(f);
        unit->adjustSize();
    }
    m_mainDisp = display("lcdMDisp", 139, 58, 300, 73, 71);
    m_subDisp = display("lcdSDisp", 283, 143, 156, 41, 37);
    m_linkOff = picture("CONokN", QStringLiteral("link_off"), 9, 9, 25, 24);
    m_linkOn = picture("CONok", QStringLiteral("link_on"), 9, 9, 25, 24);
    m_linkOff->show();
    // The limits' verdict: below the unit, right of the sub display, in words, apart from the
    // meter's own PASS and FAIL marks.
    m_limitsCaption = label("lcdLimits", QStringLiteral("LIMITS"), 470, 146);
    m_limitsVerdict = label("lcdLimitsVerdict", QString(), 470, 162);
    QFont big = m_limitsVerdict->font();
    big.setPixelSize(20);
    m_limitsVerdict->setFont(big);
    m_mainDisp->setAccessibleName(QStringLiteral("Reading"));
    m_subDisp->setAccessibleName(QStringLiteral("Sub display"));
    // Battery, beeper and backlight are black line art: drawn in the text colour instead.
    m_tinted = {m_battery[0], m_battery[1], m_battery[2], m_battery[3]};
    for (const char* name : {"lcdBeep", "lcdBackLight"})
        m_tinted.push_back(findChild<TPicture*>(QString::fromLatin1(name)));
    placeOhm();
    restyle();
}

QLabel* TLcdPanel::label(const char* name, const QString& text, int x, int y) {
    auto* l = new QLabel(text, this);
    l->setObjectName(QString::fromLatin1(name));
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(12);
    f.setBold(true);
    // Neighbouring marks (HOLD, USB) are placed for Arial's widths; a wider fallback is narrowed.
    static const QStringList arialMetric = {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                                            QStringLiteral("Arimo")};
    if (!arialMetric.contains(QFontInfo(f).family())) f.setStretch(QFont::SemiCondensed);
    l->setFont(f);
    l->move(x, y);
    l->adjustSize();
    l->hide();
    m_labels.push_back(l);
    return l;
}

TPicture* TLcdPanel::picture(const char* name, const QString& icon, int x, int y, int w, int h) {
    auto* p = new TPicture(IconPath(icon), this);
    p->setObjectName(QString::fromLatin1(name));
    p->setGeometry(x, y, w, h);
    p->hide();
    return p;
}

TCEdit* TLcdPanel::display(const char* name, int x, int y, int w, int h, int fontPx) {
    auto* d = new TCEdit(this);
    d->setObjectName(QString::fromLatin1(name));
    d->SetAlignment(taRightJustify);
    d->setReadOnly(true);
    d->setFrame(false);
    d->setCursor(Qt::ArrowCursor);
    d->setContextMenuPolicy(Qt::NoContextMenu);
    d->setTextMargins(0, 0, 0, 0);
    QFont f(QString::fromLatin1(kLcdFontFamily));
    f.setPixelSize(fontPx);
    f.setBold(true);
    d->setFont(f);
    QPalette p = d->palette();
    p.setColor(QPalette::Base, QColor(166, 202, 240));
    p.setColor(QPalette::Text, Qt::black);
    d->setPalette(p);
    // Read-only and passing the focus on: Tab and Shift+Tab go past the displays.
    d->setFocusPolicy(Qt::NoFocus);
    d->setGeometry(x, y, w, h);
    d->installEventFilter(this);
    return d;
}

void TLcdPanel::Show(const TPanelState& s) {
    for (const Indicator& i : m_indicators)
        if (m_shown.*i.field != s.*i.field) i.widget->setVisible(s.*i.field);
    // An unknown battery level changes no picture.
    if (m_shown.Batt != s.Batt && s.Batt >= 0 && s.Batt <= 4)
        for (int i = 0; i < 4; ++i)
            m_battery[i]->setVisible(i + 1 == s.Batt);
    if (m_shown.UnitA != s.UnitA) {
        m_unit->setText(s.UnitA == um   ? QStringLiteral("m")
                        : s.UnitA == uK ? QStringLiteral("K")
                                        : QStringLiteral(" "));
        m_unit->adjustSize();
        placeOhm();
    }
    if (m_shown.UnitA != s.UnitA || m_shown.Ohm != s.Ohm) nameReading(s);
    if (m_mainDisp->text() != s.MainDisp) m_mainDisp->setText(s.MainDisp);
    if (m_subDisp->text() != s.SubDisp) m_subDisp->setText(s.SubDisp);
    if (m_shown.LinkActivity != s.LinkActivity) {
        m_linkOn->setVisible(s.LinkActivity);
        m_linkOff->setVisible(!s.LinkActivity);
    }
    m_shown = s;
}

void TLcdPanel::nameReading(const TPanelState& s) {
    if (!s.Ohm) return m_mainDisp->setAccessibleName(QStringLiteral("Reading"));
    const QString prefix = s.UnitA == um   ? QStringLiteral("m")
                           : s.UnitA == uK ? QStringLiteral("K")
                                           : QString();
    m_mainDisp->setAccessibleName(QStringLiteral("Reading in %1Ohm").arg(prefix));
}

void TLcdPanel::ShowLimitsVerdict(const QString& verdict) {
    m_limitsVerdict->setText(verdict.toUpper());
    m_limitsVerdict->adjustSize();
    m_limitsVerdict->setAccessibleName(verdict.isEmpty() ? QString()
                                                         : QStringLiteral("Limits verdict: %1").arg(verdict));
    m_limitsCaption->setVisible(!verdict.isEmpty());
    m_limitsVerdict->setVisible(!verdict.isEmpty());
}

void TLcdPanel::SetLive(bool live) {
    if (m_live == live) return;
    m_live = live;
    restyle();
}

void TLcdPanel::placeOhm() {
    // Ω follows the prefix without overlapping it; both keep their designed top-left corners.
    const int prefixEnd = m_unit->x() + m_unit->fontMetrics().horizontalAdvance(m_unit->text());
    m_ohm->setIndent(std::max(0, prefixEnd + 1 - m_ohm->x()));
    m_ohm->adjustSize();
}

void TLcdPanel::restyle() {
    if (!m_mainDisp || !m_subDisp) return; // still being built
    constexpr qreal kFaded = 0.3;
    QColor ink = palette().color(QPalette::Text);
    if (!m_live) ink.setAlphaF(kFaded);
    for (QLabel* l : m_labels) {
        // On the panel's base colour a label draws in the text role; both roles, whatever it uses.
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, ink);
        pal.setColor(QPalette::Text, ink);
        l->setPalette(pal);
    }
    for (TPicture* p : m_tinted)
        p->setTint(palette().color(QPalette::Text));
    for (TPicture* p : findChildren<TPicture*>())
        p->setOpacity(m_live ? 1.0 : kFaded);
    // The displays keep the meter's own colours, black digits on blue; faded, the digits are ghosts.
    for (TCEdit* d : {m_mainDisp, m_subDisp}) {
        QPalette pal = d->palette();
        pal.setColor(QPalette::Text, QColor(0, 0, 0, m_live ? 255 : int(255 * kFaded)));
        d->setPalette(pal);
    }
}

void TLcdPanel::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) restyle();
}

bool TLcdPanel::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == m_mainDisp || watched == m_subDisp) && event->type() == QEvent::FocusIn) {
        // The displays pass the focus on to the next control in tab order that takes it.
        auto* from = static_cast<QWidget*>(watched);
        QWidget* top = window();
        for (QWidget* next = from->nextInFocusChain(); next && next != from;
             next = next->nextInFocusChain()) {
            if (next == m_mainDisp || next == m_subDisp || !next->isEnabled() || !next->isVisibleTo(top) ||
                !(next->focusPolicy() & Qt::TabFocus) || next->window() != top)
                continue;
            next->setFocus(Qt::TabFocusReason);
            break;
        }
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace km
