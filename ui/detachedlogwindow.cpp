// SPDX-License-Identifier: GPL-3.0-or-later
#include "detachedlogwindow.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>
#include <QWindow>

#include <memory>

namespace km {

namespace {

// Null when no container exists, including once the window is destroyed. ShowInContainer() uses it
// to allow only one container at a time.
QPointer<TfrmSuperContainer> g_container;

// Where a widget sat in its parent, so it can be put back at the same place.
struct Place {
    QPointer<QLayout> layout;
    int index = -1;
    int stretch = 0;
    Qt::Alignment alignment;
    int row = 0, column = 0, rowSpan = 1, columnSpan = 1;
    QPointer<QSplitter> splitter;
    QRect geometry;
    bool visible = true;
};

// Searches nested layouts depth-first, and the first match wins. It records the index within the
// innermost layout that holds w, plus the stretch for a box layout or the cell for a grid.
bool findInLayout(QLayout* layout, QWidget* w, Place& place) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == w) {
            place.layout = layout;
            place.index = i;
            place.alignment = item->alignment();
            if (auto* box = qobject_cast<QBoxLayout*>(layout)) place.stretch = box->stretch(i);
            if (auto* grid = qobject_cast<QGridLayout*>(layout))
                grid->getItemPosition(i, &place.row, &place.column, &place.rowSpan, &place.columnSpan);
            return true;
        }
        if (QLayout* inner = item->layout(); inner && findInLayout(inner, w, place)) return true;
    }
    return false;
}

// Without a parent, only the geometry and visibility are recorded. A splitter is handled apart,
// because it places children by index rather than by a layout.
Place placeOf(QWidget* w, QWidget* parent) {
    Place p;
    p.geometry = w->geometry();
    // isHidden() reflects the widget's own hidden state, even when an ancestor is hidden.
    p.visible = !w->isHidden();
    if (!parent) return p;
    if (auto* splitter = qobject_cast<QSplitter*>(parent)) {
        p.splitter = splitter;
        p.index = splitter->indexOf(w);
    } else if (parent->layout()) {
        findInLayout(parent->layout(), w, p);
    }
    return p;
}

void putBack(QWidget* w, QWidget* parent, const Place& p) {
    if (!parent) {
        w->setParent(nullptr);
        return;
    }
    if (auto* splitter = qobject_cast<QSplitter*>(parent)) {
        // An index of -1, meaning not found, appends the widget at the end.
        splitter->insertWidget(p.index >= 0 ? p.index : splitter->count(), w);
    } else {
        w->setParent(parent);
        // The recorded layout is used if it still exists. Otherwise the parent's top-level layout
        // is used, where the index is unknown and the widget goes at the end. A grid needs the
        // recorded cell.
        QLayout* layout = p.layout ? p.layout.data() : parent->layout();
        if (auto* box = qobject_cast<QBoxLayout*>(layout))
            box->insertWidget(p.layout ? p.index : -1, w, p.stretch, p.alignment);
        else if (auto* grid = qobject_cast<QGridLayout*>(layout); grid && p.layout)
            grid->addWidget(w, p.row, p.column, p.rowSpan, p.columnSpan, p.alignment);
        else if (layout)
            layout->addWidget(w);
        else
            w->setGeometry(p.geometry);
    }
    // Done last, because reparenting a widget hides it.
    w->setVisible(p.visible);
}

} // namespace

TfrmSuperContainer::TfrmSuperContainer(QWidget* owner) : QWidget(owner, Qt::Window) {
    // Named, so the task switcher and a screen reader tell it from the main window.
    setWindowTitle(QStringLiteral("Reading log"));
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(11);
    setFont(f);
    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(Panel1);
    auto* inner = new QVBoxLayout(Panel1);
    inner->setContentsMargins(0, 0, 0, 0);
}

void TfrmSuperContainer::keyPressEvent(QKeyEvent* e) {
    // The system's close key, also where no window manager provides it.
    if (e->key() == Qt::Key_F4 && (e->modifiers() & ~Qt::KeypadModifier) == Qt::AltModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(e);
}

void TfrmSuperContainer::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    emit shown();
}

void TfrmSuperContainer::closeEvent(QCloseEvent* e) {
    QWidget::closeEvent(e);
    // Emitted only for an accepted close, so execModal()'s loop ends only when the window really
    // closes.
    if (e->isAccepted()) emit closed();
}

void TfrmSuperContainer::execModal() {
    QEventLoop loop;
    connect(this, &TfrmSuperContainer::closed, &loop, &QEventLoop::quit);
    setWindowModality(Qt::ApplicationModal);
    setWindowState(windowState() | Qt::WindowMaximized);
    show();
    // If show() left the window invisible, no closed signal could end the loop, so the loop is
    // skipped.
    if (isVisible()) loop.exec(QEventLoop::DialogExec);
}

TfrmSuperContainer* frmSuperContainer() {
    return g_container.data();
}

// Returns only after the window closes. It does nothing if a container already exists or panel is
// null.
void ShowInContainer(QWidget* panel, QWidget* oldParent) {
    if (g_container || !panel) return;
    auto form = std::make_unique<TfrmSuperContainer>();
    g_container = form.get();

    // Runs on every way out: the panel goes home before the window (which would take it along) dies.
    struct Restore {
        QPointer<QWidget> panel;
        QWidget* oldParent;
        Place place;
        std::unique_ptr<TfrmSuperContainer>& form;
        // The panel is put back before form is reset, since deleting the window would delete the
        // panel as its child. The recorded place is kept only if the panel currently sits in
        // oldParent; otherwise the panel is appended to oldParent's layout.
        ~Restore() {
            if (panel) putBack(panel, oldParent, place);
            g_container = nullptr;
            form.reset();
        }
    } restore{panel, oldParent, placeOf(panel, panel->parentWidget() == oldParent ? oldParent : nullptr),
              form};

    // Whose log it is: the window it came from names its meter.
    if (oldParent && !oldParent->window()->windowTitle().isEmpty())
        form->setWindowTitle(QStringLiteral("Reading log - %1").arg(oldParent->window()->windowTitle()));
    // addWidget reparents the panel into Panel1.
    form->Panel1->layout()->addWidget(panel);
    panel->show();
    form->execModal();
}

void btnGridZoomoutClick() {
    // Closing the window ends execModal(), and ShowInContainer() then restores the panel.
    if (TfrmSuperContainer* f = frmSuperContainer()) f->close();
}

void btnRecordFlyClick(const DetachParts& parts) {
    QPointer<QTableView> grid = parts.grid;
    // The caller's hooks take precedence. Without them, the grid's header columns are read
    // directly.
    auto readWidths = [&]() {
        if (parts.readWidths) return parts.readWidths();
        std::vector<int> w;
        if (grid)
            for (int i = 0; i < grid->horizontalHeader()->count(); ++i)
                w.push_back(grid->columnWidth(i));
        return w;
    };
    auto writeWidths = [&](const std::vector<int>& w) {
        if (parts.writeWidths) {
            parts.writeWidths(w);
            return;
        }
        if (!grid) return;
        // Only as many widths as both sides have are set: for example, 3 widths on 5 columns set
        // the first 3, and 6 widths on 4 columns set 4.
        const int n = std::min(static_cast<int>(w.size()), grid->horizontalHeader()->count());
        for (int i = 0; i < n; ++i)
            grid->setColumnWidth(i, w[static_cast<size_t>(i)]);
    };

    struct Undo {
        std::function<void()> fn;
        // Runs on every way out, including an exception from ShowInContainer().
        ~Undo() { fn(); }
    };
    // Read before the detached widths are applied, so undo restores the widths from before the
    // window opened.
    const std::vector<int> before = readWidths();
    // Guarded pointers let undo skip any widget deleted while the window was open.
    QPointer<QWidget> fly = parts.btnRecordFly;
    QPointer<QWidget> zoomout = parts.btnGridZoomout;
    QPointer<QWidget> mainWindow = parts.mainWindow;
    // undo is declared after the locals it captures by reference, so it is destroyed before them
    // and they are still alive when it runs.
    Undo undo{[&] {
        writeWidths(before);
        if (mainWindow) {
            mainWindow->raise();
            mainWindow->activateWindow();
        }
        if (fly) fly->setVisible(true);
        if (zoomout) zoomout->setVisible(false);
    }};

    if (fly) fly->setVisible(false);
    if (zoomout) zoomout->setVisible(true);
    writeWidths(parts.detachedWidths);
    ShowInContainer(parts.panel, parts.oldParent);
}

} // namespace km
