// SPDX-License-Identifier: GPL-3.0-or-later
// The device selection dialog: layout, listing by model, OK, Cancel, the keys, the labels, the plain
// index chooser.
#include "deviceselectdialog.h"

#include "modal.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace km;
using km::test::onModal;

namespace {

// Two paths for CP2110 and one for every other model, so the number of entries shows which model
// was listed.
const QStringList kCh{QStringLiteral("/dev/hidraw3")};
const QStringList kCp{QStringLiteral("/dev/hidraw5"), QStringLiteral("/dev/hidraw7")};

QStringList lister(int model) {
    // Any model other than kModelCP2110 gets the CH9329 list.
    return model == kModelCP2110 ? kCp : kCh;
}

} // namespace

TEST(DeviceSelect, LayoutAndTexts) {
    TFormDeviceSelect dlg(nullptr, lister);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Device List"));
    // The dialog opens at a fixed size; the wider-window checks at the end measure from this 437 ×
    // 134.
    EXPECT_EQ(dlg.size(), QSize(437, 134));
    EXPECT_EQ(dlg.font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(dlg.font().pointSize(), 8);

    struct Row {
        QWidget* w;
        // A label's size follows its font, so for labels given a zero size only the position is
        // compared.
        QRect geometry; // position only when size is empty
        const char* text;
    };
    const Row rows[] = {
        {dlg.pnl1, {0, 0, 437, 85}, nullptr},       {dlg.pnl2, {0, 85, 437, 49}, nullptr},
        {dlg.lbl1, {37, 23, 0, 0}, "IC:"},          {dlg.lbl2, {16, 50, 0, 0}, "Devies:"},
        {dlg.cbbModel, {58, 20, 145, 21}, nullptr}, {dlg.cbbDevs, {58, 47, 368, 21}, nullptr},
        {dlg.btnOK, {269, 14, 75, 25}, "OK"},       {dlg.btnCancel, {350, 14, 75, 25}, "Cancel"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.w->objectName().toStdString());
        if (r.geometry.isEmpty()) {
            EXPECT_EQ(r.w->pos(), r.geometry.topLeft());
        } else {
            EXPECT_EQ(r.w->geometry(), r.geometry);
        }
        if (auto* l = qobject_cast<QLabel*>(r.w)) {
            EXPECT_EQ(l->text(), QString::fromLatin1(r.text));
        }
        if (auto* b = qobject_cast<QPushButton*>(r.w)) {
            EXPECT_EQ(b->text(), QString::fromLatin1(r.text));
            // Neither button is the dialog default; what Enter does is covered by EnterConfirms
            // and CancelCloseAndEsc.
            EXPECT_FALSE(b->isDefault());
        }
    }
    EXPECT_EQ(dlg.lbl1->parentWidget(), dlg.pnl1);
    EXPECT_EQ(dlg.btnOK->parentWidget(), dlg.pnl2);
    ASSERT_EQ(dlg.cbbModel->count(), 2);
    EXPECT_EQ(dlg.cbbModel->itemText(0), QStringLiteral("CH9329"));
    EXPECT_EQ(dlg.cbbModel->itemText(1), QStringLiteral("CP2110"));
    EXPECT_EQ(dlg.cbbModel->currentIndex(), 0);
    // Nothing is chosen until OK is pressed, so the path starts empty.
    EXPECT_EQ(dlg.DevicePath(), QString());

    // Tab order: model, devices, then the buttons as they stand, OK and Cancel.
    QList<QWidget*> chain;
    // Walks the focus chain from the model box and keeps only widgets that take Tab focus, until
    // four are collected; panels and labels are passed over.
    for (QWidget* w = dlg.cbbModel; chain.size() < 4; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus) chain << w;
    EXPECT_EQ(chain, (QList<QWidget*>{dlg.cbbModel, dlg.cbbDevs, dlg.btnOK, dlg.btnCancel}));

    // Wider window: the device list stretches, the buttons keep to the right edge.
    dlg.show();
    // Growing by 100 × 26 gives the expected layout: the device list widens from 368 to 468, the
    // buttons move from x = 269/350 to 369/450, and the bottom panel keeps its 49 height with its
    // top at 160 − 49 = 111.
    dlg.resize(537, 160);
    EXPECT_EQ(dlg.cbbDevs->geometry(), QRect(58, 47, 468, 21));
    EXPECT_EQ(dlg.btnOK->pos(), QPoint(369, 14));
    EXPECT_EQ(dlg.btnCancel->pos(), QPoint(450, 14));
    EXPECT_EQ(dlg.pnl2->geometry(), QRect(0, 111, 537, 49));
}

TEST(DeviceSelect, ModelChangeListsAndOkReturnsThePath) {
    int listed = 0;
    auto counting = [&](int model) {
        ++listed;
        return lister(model);
    };
    // The hook is registered before ChooseDevicePath opens the dialog, and it drives that dialog
    // while it is modal.
    onModal<TFormDeviceSelect>([](TFormDeviceSelect& d) {
        EXPECT_TRUE(d.cbbModel->isEnabled());
        EXPECT_EQ(d.cbbModel->currentIndex(), kModelCH9329);
        EXPECT_EQ(d.cbbDevs->count(), 1);
        EXPECT_EQ(d.cbbDevs->currentText(), kCh[0]);
        // The user picks the other model.
        d.cbbModel->setCurrentIndex(kModelCP2110);
        // setCurrentIndex does not emit activated, which Qt sends only for user action, so the
        // signal is emitted here to act like the user's pick.
        emit d.cbbModel->activated(kModelCP2110);
        ASSERT_EQ(d.cbbDevs->count(), 2);
        EXPECT_EQ(d.cbbDevs->currentIndex(), 0);
        d.cbbDevs->setCurrentIndex(1);
        QTest::keyClick(d.btnOK, Qt::Key_Return);
    });
    EXPECT_EQ(ChooseDevicePath(nullptr, kModelCH9329, true, counting), kCp[1]);
    EXPECT_EQ(listed, 2);
}

TEST(DeviceSelect, ABridgeWithANoteIsShownGreyedWithItAndNotChosenAtStart) {
    const struct {
        const char* name;
        QStringList held;
        // The first entry not held starts as the current one; if every entry is held, the dialog
        // falls back to the first.
        int current; // the item chosen at start
    } cases[] = {
        {"none held", {}, 0},
        {"the first held", {kCp[0]}, 1},
        {"all held: the first, which OK then asks for", {kCp[0], kCp[1]}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The note text goes only to held paths. An empty note means the entry is free.
        const DeviceNote note = [&c](const QString& path) {
            return c.held.contains(path) ? QStringLiteral("held by another km305") : QString();
        };
        TFormDeviceSelect dlg(nullptr, lister, note);
        dlg.cbbModel->setCurrentIndex(kModelCP2110);
        // The change slot is called directly, since setCurrentIndex alone does not refill the
        // device list.
        dlg.cbbModelChange();
        ASSERT_EQ(dlg.cbbDevs->count(), 2);
        EXPECT_EQ(dlg.cbbDevs->currentIndex(), c.current);
        for (int i = 0; i < 2; ++i) {
            const bool held = c.held.contains(kCp[i]);
            EXPECT_EQ(dlg.cbbDevs->itemText(i), kCp[i]) << "the text stays the path";
            EXPECT_EQ(dlg.cbbDevs->itemData(i, Qt::ToolTipRole).toString(),
                      held ? QStringLiteral("held by another km305") : QString());
            const auto flags = dlg.cbbDevs->model()->flags(dlg.cbbDevs->model()->index(i, 0));
            // A held entry is greyed by clearing its enabled flag, and its note becomes its
            // tooltip.
            EXPECT_EQ(flags.testFlag(Qt::ItemIsEnabled), !held);
        }
        dlg.btnOKClick();
        // OK returns the current entry even when it is held, as the all-held case shows.
        EXPECT_EQ(dlg.DevicePath(), kCp[c.current]);
    }
}

TEST(DeviceSelect, CancelCloseAndEsc) {
    struct Case {
        const char* name;
        std::function<void(TFormDeviceSelect&)> act;
    };
    const Case cases[] = {
        {"Cancel button", [](TFormDeviceSelect& d) { d.btnCancel->click(); }},
        {"close box", [](TFormDeviceSelect& d) { d.close(); }},
        {"Esc", [](TFormDeviceSelect& d) { QTest::keyClick(d.cbbDevs, Qt::Key_Escape); }},
        {"Enter on Cancel", [](TFormDeviceSelect& d) { QTest::keyClick(d.btnCancel, Qt::Key_Return); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onModal<TFormDeviceSelect>([&](TFormDeviceSelect& d) {
            EXPECT_FALSE(d.cbbModel->isEnabled());
            EXPECT_EQ(d.cbbModel->currentIndex(), kModelCP2110);
            EXPECT_EQ(d.cbbDevs->count(), 2);
            c.act(d);
        });
        // Each way of leaving without OK yields an empty path.
        EXPECT_EQ(ChooseDevicePath(nullptr, kModelCP2110, false, lister), QString());
    }
}

// The same dialog picks from a plain list of strings and returns the chosen index, or -1.
TEST(DeviceSelect, IndexChooser) {
    const QStringList items{"a", "b", "c"};
    onModal<TFormDeviceSelect>([](TFormDeviceSelect& d) {
        d.cbbDevs->setCurrentIndex(2);
        d.btnOK->click();
    });
    EXPECT_EQ(ChooseDeviceIndex(nullptr, items), 2);

    onModal<TFormDeviceSelect>([](TFormDeviceSelect& d) { d.btnCancel->click(); });
    EXPECT_EQ(ChooseDeviceIndex(nullptr, items), -1);

    // OK on an empty list chooses nothing.
    onModal<TFormDeviceSelect>([](TFormDeviceSelect& d) {
        // With an empty list nothing is current, so OK can only return -1.
        EXPECT_EQ(d.cbbDevs->currentIndex(), -1);
        d.btnOK->click();
    });
    EXPECT_EQ(ChooseDeviceIndex(nullptr, {}), -1);
}

// Enter confirms the bridge chosen, wherever the focus is but on Cancel.
TEST(DeviceSelect, EnterConfirms) {
    const struct {
        const char* name;
        std::function<QWidget*(TFormDeviceSelect&)> focus;
        Qt::Key key;
    } cases[] = {
        {"the device list", [](TFormDeviceSelect& d) { return d.cbbDevs; }, Qt::Key_Return},
        {"the model list, keypad Enter", [](TFormDeviceSelect& d) { return d.cbbModel; }, Qt::Key_Enter},
        {"OK", [](TFormDeviceSelect& d) { return d.btnOK; }, Qt::Key_Return},
    };
    // Enter confirms from either combo box or from OK; keypad Enter counts as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onModal<TFormDeviceSelect>([&](TFormDeviceSelect& d) {
            d.cbbDevs->setCurrentIndex(1);
            QTest::keyClick(c.focus(d), c.key);
        });
        // Every case picked index 1 before Enter, so the second CP2110 path must come back.
        EXPECT_EQ(ChooseDevicePath(nullptr, kModelCP2110, false, lister), kCp[1]);
    }
}

// Each entry tells which bridge it is (kind, serial, path) where the user reads it, in the closed
// box and in the list; the item's text, and so the choice, stays the path.
TEST(DeviceSelect, EntriesNameTheBridgeAndGiveItsPath) {
    // Records the texts it is asked to draw.
    struct RecordingStyle : QProxyStyle {
        // Wraps the Fusion style and notes the current text of a closed combo box and the text of
        // each popup list item as they are painted.
        RecordingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
        mutable QStringList drawn;
        void drawControl(ControlElement e, const QStyleOption* o, QPainter* p,
                         const QWidget* w) const override {
            if (const auto* box = qstyleoption_cast<const QStyleOptionComboBox*>(o);
                box && e == CE_ComboBoxLabel)
                drawn << box->currentText;
            if (const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(o);
                item && e == CE_ItemViewItem)
                drawn << item->text;
            QProxyStyle::drawControl(e, o, p, w);
        }
    };
    // Only the second CP2110 path gets a label; for any other path the label is empty, and the
    // path itself is drawn.
    const DeviceLabel label = [](const QString& path) {
        return path == kCp[1] ? QStringLiteral("CP2110 SIM0002 - ") + path : QString();
    };
    TFormDeviceSelect dlg(nullptr, lister, {}, label);
    dlg.cbbModel->setCurrentIndex(kModelCP2110);
    dlg.cbbModelChange();
    ASSERT_EQ(dlg.cbbDevs->count(), 2);
    // The label changes only what is painted; the item's text, and so the value returned, stays
    // the path.
    EXPECT_EQ(dlg.cbbDevs->itemText(1), kCp[1]);
    RecordingStyle style;
    dlg.cbbDevs->setStyle(&style);
    // The style is set on both the box and its popup view, since the popup's items are painted by
    // the view.
    dlg.cbbDevs->view()->setStyle(&style);
    dlg.cbbDevs->setCurrentIndex(1);
    dlg.show();
    // grab forces the closed box to paint, so exactly one label text is recorded: the one for the
    // current entry.
    dlg.cbbDevs->grab();
    EXPECT_EQ(style.drawn, QStringList{QStringLiteral("CP2110 SIM0002 - /dev/hidraw7")});
    style.drawn.clear();
    dlg.cbbDevs->showPopup();
    // Painting the popup records both entries: the first, which has no label, as its path, and the
    // second as its label.
    dlg.cbbDevs->view()->grab();
    dlg.cbbDevs->hidePopup();
    EXPECT_EQ(style.drawn, (QStringList{kCp[0], QStringLiteral("CP2110 SIM0002 - /dev/hidraw7")}))
        << "no label: the path";
    dlg.btnOKClick();
    // After OK, the chosen value is the path, not the label shown.
    EXPECT_EQ(dlg.DevicePath(), kCp[1]);
}
