// SPDX-License-Identifier: GPL-3.0-or-later
#include "deviceselectdialog.h"

#include <QComboBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include <algorithm>

namespace km {

namespace {
// The size the dialog opens at. The right-edge gaps below are derived from it, so at this width
// applyAnchors leaves every control exactly where the constructor places it.
constexpr int kClientWidth = 437;
constexpr int kClientHeight = 134;
constexpr int kBottomPanelHeight = 49;
// Distances kept to the right edge as the window is resized.
constexpr int kDevsRightGap = kClientWidth - (58 + 368);
constexpr int kOkRightGap = kClientWidth - 269;
constexpr int kCancelRightGap = kClientWidth - 350;

// Each item's text stays its device path; what the user reads is the label beside it, when
// there is one: in the list that drops down and in the closed box.
class LabelDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Called for each row of the list that drops down. The base class fills the option from the
    // item, then a non-empty label replaces only the drawn text. The item's text stays the path,
    // which is what currentText() later returns.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QString label = index.data(kDeviceLabelRole).toString();
        if (!label.isEmpty()) option->text = label;
    }
};

class LabelledComboBox : public QComboBox {
public:
    explicit LabelledComboBox(QWidget* parent) : QComboBox(parent) {
        setItemDelegate(new LabelDelegate(this));
    }

protected:
    // The closed box does not go through the item delegate, so its frame and text are drawn here.
    // The current item's label takes the place of currentText when the label is non-empty, and the
    // stored text is left as the path.
    void paintEvent(QPaintEvent*) override {
        QStylePainter p(this);
        p.setPen(palette().color(QPalette::Text));
        QStyleOptionComboBox opt;
        initStyleOption(&opt);
        const QString label = currentData(kDeviceLabelRole).toString();
        if (!label.isEmpty()) opt.currentText = label;
        p.drawComplexControl(QStyle::CC_ComboBox, opt);
        p.drawControl(QStyle::CE_ComboBoxLabel, opt);
    }
};
} // namespace

// Every widget is placed at a fixed pixel position inside one of two frames, and from then on only
// applyAnchors moves them. The device list stays empty until cbbModelChange runs.
TFormDeviceSelect::TFormDeviceSelect(QWidget* mainWindow, DeviceLister lister, DeviceNote note,
                                     DeviceLabel label)
    : QDialog(mainWindow), FDeviceLister(std::move(lister)), FDeviceNote(std::move(note)),
      FDeviceLabel(std::move(label)) {
    setWindowTitle(QStringLiteral("Device List"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));

    pnl1 = new QFrame(this);
    pnl1->setObjectName(QStringLiteral("pnl1"));
    lbl1 = new QLabel(QStringLiteral("IC:"), pnl1);
    lbl1->setObjectName(QStringLiteral("lbl1"));
    lbl1->move(37, 23);
    lbl1->adjustSize();
    lbl2 = new QLabel(QStringLiteral("Devies:"), pnl1);
    lbl2->setObjectName(QStringLiteral("lbl2"));
    lbl2->move(16, 50);
    lbl2->adjustSize();

    cbbModel = new QComboBox(pnl1);
    cbbModel->setObjectName(QStringLiteral("cbbModel"));
    // The order must match kModelCH9329 (0) and kModelCP2110 (1): the index is passed straight to
    // the lister, and ChooseDevicePath sets it from those constants.
    cbbModel->addItems({QStringLiteral("CH9329"), QStringLiteral("CP2110")});
    cbbModel->setCurrentIndex(0);
    cbbModel->setGeometry(58, 20, 145, 21);
    // Only the user's choice re-lists; setting the index from code does not.
    connect(cbbModel, &QComboBox::activated, this, [this] { cbbModelChange(); });

    cbbDevs = new LabelledComboBox(pnl1);
    cbbDevs->setObjectName(QStringLiteral("cbbDevs"));
    cbbDevs->setGeometry(58, 47, 368, 21);

    pnl2 = new QFrame(this);
    pnl2->setObjectName(QStringLiteral("pnl2"));
    btnOK = new QPushButton(QStringLiteral("OK"), pnl2);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(269, 14, 75, 25);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), pnl2);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(350, 14, 75, 25);
    // Neither is the dialog's default or cancel button; Enter presses the focused one.
    for (QPushButton* b : {btnOK, btnCancel}) {
        // With auto-default off, Enter on a focused button is not taken by QDialog's
        // default-button handling. The event filter installed next makes Enter press whichever of
        // the two buttons has focus, Cancel included.
        b->setAutoDefault(false);
        b->installEventFilter(this);
    }
    connect(btnOK, &QPushButton::clicked, this, &TFormDeviceSelect::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });

    // Left to right as the buttons stand: OK, then Cancel.
    setTabOrder(cbbModel, cbbDevs);
    setTabOrder(cbbDevs, btnOK);
    setTabOrder(btnOK, btnCancel);
    cbbModel->setFocus();

    // Resizing comes before applyAnchors because applyAnchors reads width() and height().
    resize(kClientWidth, kClientHeight);
    applyAnchors(); // a hidden window gets no resize event yet
}

void TFormDeviceSelect::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    applyAnchors();
}

// pnl1 takes all but the bottom 49 pixels, never a negative height, and pnl2 takes that bottom
// strip. At width 600: cbbDevs becomes 600 - 11 - 58 = 531 wide, OK moves to x 600 - 168 = 432,
// and Cancel to x 600 - 87 = 513. At width 437 these give back 368, 269 and 350.
void TFormDeviceSelect::applyAnchors() {
    const int w = width();
    const int h = height();
    pnl1->setGeometry(0, 0, w, std::max(0, h - kBottomPanelHeight));
    pnl2->setGeometry(0, h - kBottomPanelHeight, w, kBottomPanelHeight);
    cbbDevs->resize(std::max(0, w - kDevsRightGap - cbbDevs->x()), cbbDevs->height());
    btnOK->move(w - kOkRightGap, btnOK->y());
    btnCancel->move(w - kCancelRightGap, btnCancel->y());
}

// Any modifier other than the keypad one (Shift, Ctrl, Alt) leaves the key to QDialog. This way
// the numeric keypad's Enter still confirms.
void TFormDeviceSelect::keyPressEvent(QKeyEvent* e) {
    // Neither button is the dialog's default or cancel button, yet the keys do what a user expects.
    if (e->modifiers() & ~Qt::KeypadModifier) return QDialog::keyPressEvent(e);
    switch (e->key()) {
    case Qt::Key_Escape:
        e->accept();
        done(QDialog::Rejected);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        e->accept();
        // Takes the same path as clicking OK. With no current device the stored path is empty, and
        // ChooseDevicePath then returns empty.
        btnOKClick();
        return;
    default:
        QDialog::keyPressEvent(e);
    }
}

// Installed only on the two buttons. Enter on a focused button clicks that button and is consumed
// there. It therefore never reaches keyPressEvent, which would otherwise confirm even with Cancel
// focused.
bool TFormDeviceSelect::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        const auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            if (auto* b = qobject_cast<QPushButton*>(watched)) {
                b->click();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, e);
}

// clear() drops the old items and their data, so each call lists from scratch. Labels and notes
// are stored by row, which matches paths one to one because addItems appends in order. The current
// row is the first path without a note, or row 0 when every path has one, or -1 for an empty list.
// With three paths and notes on rows 0 and 2, row 1 is chosen.
void TFormDeviceSelect::cbbModelChange() {
    const QStringList paths = FDeviceLister ? FDeviceLister(cbbModel->currentIndex()) : QStringList();
    cbbDevs->clear();
    cbbDevs->addItems(paths);
    if (FDeviceLabel)
        for (int i = 0; i < paths.size(); ++i)
            cbbDevs->setItemData(i, FDeviceLabel(paths[i]), kDeviceLabelRole);
    int first = paths.isEmpty() ? -1 : 0;
    if (FDeviceNote) {
        // Flags can be changed only through a QStandardItemModel, the combo box's default model.
        // With any other model, noted items still get their tooltip but stay enabled.
        auto* items = qobject_cast<QStandardItemModel*>(cbbDevs->model());
        int firstFree = -1;
        for (int i = 0; i < paths.size(); ++i) {
            const QString note = FDeviceNote(paths[i]);
            if (note.isEmpty()) {
                if (firstFree < 0) firstFree = i;
                continue;
            }
            cbbDevs->setItemData(i, note, Qt::ToolTipRole);
            if (QStandardItem* item = items ? items->item(i) : nullptr)
                item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
        }
        if (firstFree >= 0) first = firstFree;
    }
    cbbDevs->setCurrentIndex(first);
}

// Stores the path, never the label, because the label lives only under kDeviceLabelRole.
void TFormDeviceSelect::btnOKClick() {
    FDevicePath = cbbDevs->currentText();
    done(QDialog::Accepted);
}

QString ChooseDevicePath(QWidget* mainWindow, int initialModel, bool modelEnabled, const DeviceLister& lister,
                         const DeviceNote& note, const DeviceLabel& label) {
    TFormDeviceSelect dlg(mainWindow, lister, note, label);
    dlg.cbbModel->setEnabled(modelEnabled);
    dlg.cbbModel->setCurrentIndex(initialModel == kModelCP2110 ? kModelCP2110 : kModelCH9329);
    dlg.cbbModelChange();
    if (dlg.exec() != QDialog::Accepted) return QString();
    return dlg.DevicePath();
}

// The lister ignores the model and always returns the fixed list. The chosen path maps back to a
// row through indexOf, which gives the first match if the list holds duplicates. A cancel or an
// empty list gives -1.
int ChooseDeviceIndex(QWidget* mainWindow, const QStringList& items, int initialModel) {
    const QString path = ChooseDevicePath(mainWindow, initialModel, false, [&items](int) { return items; });
    return path.isEmpty() ? -1 : static_cast<int>(items.indexOf(path));
}

} // namespace km
