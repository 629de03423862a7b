// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The dialog in which the user picks one of several attached bridges.
// It knows nothing of devices: a lister turns a model index into device paths, and an optional
// label function tells the user which bridge a path is (model, serial, path).

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class QFrame;

namespace km {

// Model indices as the model list shows them.
inline constexpr int kModelCH9329 = 0;
inline constexpr int kModelCP2110 = 1;

using DeviceLister = std::function<QStringList(int model)>;
// Why a listed path may not be chosen (e.g. another program holds it); empty: it may.
using DeviceNote = std::function<QString(const QString& path)>;
// What the list shows for a path; empty: the path itself. The item's text stays the path.
using DeviceLabel = std::function<QString(const QString& path)>;
// The item data role holding that label.
inline constexpr int kDeviceLabelRole = Qt::UserRole + 1;

class TFormDeviceSelect : public QDialog {
    Q_OBJECT
public:
    // mainWindow only places the dialog (centred on it); it may be null.
    // A path with a note is listed greyed out, the note as its tooltip, and not chosen at start.
    // Esc cancels; Enter confirms, unless the focus is on Cancel, which Enter then presses.
    TFormDeviceSelect(QWidget* mainWindow, DeviceLister lister, DeviceNote note = {}, DeviceLabel label = {});

    QFrame* pnl1 = nullptr;
    QLabel* lbl1 = nullptr;
    QLabel* lbl2 = nullptr;
    QComboBox* cbbModel = nullptr;
    QComboBox* cbbDevs = nullptr;
    QFrame* pnl2 = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    // The chosen path, empty until OK is pressed.
    QString DevicePath() const { return FDevicePath; }

    // Fills the device list for the model chosen in cbbModel.
    void cbbModelChange();
    void btnOKClick();

protected:
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void applyAnchors();

    DeviceLister FDeviceLister;
    DeviceNote FDeviceNote;
    DeviceLabel FDeviceLabel;
    QString FDevicePath;
};

// The whole choice: model list set to initialModel (enabled or not), device list filled from the lister,
// shown modally. Returns the chosen path, or an empty string when cancelled or nothing was listed.
QString ChooseDevicePath(QWidget* mainWindow, int initialModel, bool modelEnabled, const DeviceLister& lister,
                         const DeviceNote& note = {}, const DeviceLabel& label = {});

// Plain variant: one fixed list, model list disabled on initialModel. Returns the chosen index or -1.
int ChooseDeviceIndex(QWidget* mainWindow, const QStringList& items, int initialModel = kModelCH9329);

} // namespace km
