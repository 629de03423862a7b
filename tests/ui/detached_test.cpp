// SPDX-License-Identifier: GPL-3.0-or-later
// The detached log window: the panel moves there and back, zoom-out without a window.
#include "detachedlogwindow.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

using namespace km;

namespace {

// A stand-in for the main window: a top part and the log panel (tool bar + grid) below it.
struct MainWindow {
    // The layout mirrors what the detach code expects: panel4 (the tool bar buttons and the grid)
    // sits in panel1's box between two labels, at index 1 with stretch 3. The test checks that it
    // returns to exactly that slot.
    QWidget window;
    QWidget* panel1 = new QWidget(&window);
    QLabel* lcd = new QLabel(QStringLiteral("lcd"), panel1);
    QWidget* panel4 = new QWidget(panel1);
    QLabel* lcdBelow = new QLabel(QStringLiteral("below"), panel1);
    QToolButton* btnRecordFly = new QToolButton(panel4);
    QToolButton* btnGridZoomout = new QToolButton(panel4);
    QTableView* grid = new QTableView(panel4);
    // The model has five columns, matching the five widths that widths() reads.
    QStandardItemModel model{0, 5};
    QVBoxLayout* box = nullptr;

    MainWindow() {
        auto* outer = new QVBoxLayout(&window);
        outer->addWidget(panel1);
        box = new QVBoxLayout(panel1);
        box->addWidget(lcd);
        box->addWidget(panel4, 3);
        box->addWidget(lcdBelow);
        auto* inner = new QVBoxLayout(panel4);
        inner->addWidget(btnRecordFly);
        inner->addWidget(btnGridZoomout);
        inner->addWidget(grid);
        grid->setModel(&model);
        // The zoom-out button starts hidden. Detaching swaps it with the record-fly button, and
        // closing the window swaps them back; both states are asserted.
        btnGridZoomout->hide();
        // The window is shown so that the isVisible checks on panel4 before and after detaching
        // mean something.
        window.show();
    }
    std::vector<int> widths() const {
        std::vector<int> w;
        for (int i = 0; i < 5; ++i)
            w.push_back(grid->columnWidth(i));
        return w;
    }
    // Hands the detach code the panel to move, the parent and layout it must return to, the
    // buttons to swap, and the main window it belongs to.
    DetachParts parts() {
        DetachParts p;
        p.panel = panel4;
        p.oldParent = panel1;
        p.grid = grid;
        p.btnRecordFly = btnRecordFly;
        p.btnGridZoomout = btnGridZoomout;
        p.mainWindow = &window;
        return p;
    }
};

// Runs fn on the detached window once its modal loop runs (queued after its show event).
class OnContainerShown : public QObject {
public:
    explicit OnContainerShown(std::function<void(TfrmSuperContainer&)> fn) : m_fn(std::move(fn)) {
        // The filter is installed on the application so it sees the Show event of the container
        // that btnRecordFlyClick creates itself.
        qApp->installEventFilter(this);
    }
    ~OnContainerShown() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        auto* f = qobject_cast<TfrmSuperContainer*>(o);
        if (e->type() == QEvent::Show && f && m_fn) {
            // The call is queued, so fn runs from the window's modal event loop after the Show
            // event has been handled, not inside the event filter.
            QMetaObject::invokeMethod(
                this, [this, f] { m_fn(*f); }, Qt::QueuedConnection);
        }
        // Returning false lets the Show event go on to the window unchanged.
        return false;
    }

private:
    std::function<void(TfrmSuperContainer&)> m_fn;
};

struct CloseWay {
    const char* name;
    std::function<void(TfrmSuperContainer&)> close;
};

} // namespace

class DetachedWindow : public ::testing::TestWithParam<CloseWay> {};

TEST_P(DetachedWindow, PanelMovesThereAndBack) {
    MainWindow m;
    const std::vector<int> dragged{71, 72, 73, 74, 75};
    for (int i = 0; i < 5; ++i)
        m.grid->setColumnWidth(i, dragged[static_cast<size_t>(i)]);

    bool ran = false;
    QWidget other;
    OnContainerShown hook([&](TfrmSuperContainer& f) {
        ran = true;
        EXPECT_EQ(frmSuperContainer(), &f);
        EXPECT_EQ(m.panel4->parentWidget(), f.Panel1);
        EXPECT_TRUE(m.panel4->isVisible());
        EXPECT_TRUE(f.windowState() & Qt::WindowMaximized);
        // Named after the window it came from (untitled here).
        EXPECT_EQ(f.windowTitle(), QStringLiteral("Reading log"));
        EXPECT_EQ(f.windowModality(), Qt::ApplicationModal);
        // While detached, the grid uses fixed widths of 60, 150, 180, 180 and 180 whatever the
        // user had dragged.
        EXPECT_EQ(m.widths(), (std::vector<int>{60, 150, 180, 180, 180}));
        EXPECT_TRUE(m.btnRecordFly->isHidden());
        EXPECT_FALSE(m.btnGridZoomout->isHidden());
        // A second detach while one is open does nothing.
        ShowInContainer(&other, nullptr);
        EXPECT_EQ(other.parentWidget(), nullptr);
        // The grid keeps working inside.
        m.model.appendRow({new QStandardItem("1"), new QStandardItem("t"), new QStandardItem("v"),
                           new QStandardItem("u"), new QStandardItem("s")});
        EXPECT_EQ(m.grid->model()->rowCount(), 1);
        GetParam().close(f);
        // If this way of closing failed, the window is closed anyway, so the modal loop ends and
        // btnRecordFlyClick returns instead of hanging the test.
        if (f.isVisible()) {
            ADD_FAILURE() << "still open";
            f.close();
        }
    });
    // This opens the detached window and returns only after it closes; every check in the hook
    // runs during that call.
    btnRecordFlyClick(m.parts());

    // ran proves the hook fired at all, so the checks inside it were not silently skipped.
    EXPECT_TRUE(ran);
    EXPECT_EQ(frmSuperContainer(), nullptr);
    EXPECT_EQ(m.panel4->parentWidget(), m.panel1);
    EXPECT_EQ(m.box->indexOf(m.panel4), 1);
    // The panel goes back at the same index and with the same stretch of 3, not simply appended to
    // the end.
    EXPECT_EQ(m.box->stretch(1), 3);
    EXPECT_TRUE(m.panel4->isVisible());
    EXPECT_EQ(m.widths(), dragged);
    EXPECT_FALSE(m.btnRecordFly->isHidden());
    EXPECT_TRUE(m.btnGridZoomout->isHidden());
    EXPECT_EQ(m.grid->model()->rowCount(), 1);
}

// Runs the round trip once for each CloseWay, with each instance named by its name field.
INSTANTIATE_TEST_SUITE_P(
    ThreeWays, DetachedWindow,
    ::testing::Values(
        CloseWay{"zoomout", [](TfrmSuperContainer&) { btnGridZoomoutClick(); }},
        CloseWay{"closebox", [](TfrmSuperContainer& f) { f.windowHandle()->close(); }},
        CloseWay{"altf4", [](TfrmSuperContainer& f) { QTest::keyClick(&f, Qt::Key_F4, Qt::AltModifier); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DetachedWindowBasics, ZoomoutWithoutWindowDoesNothingAndFontIsSet) {
    // Calling zoom-out with no detached window open must do nothing and must not crash.
    btnGridZoomoutClick();
    TfrmSuperContainer f;
    EXPECT_EQ(f.font().family(), QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(f.font().pixelSize(), 11);
    // A container built directly still owns Panel1, the target that a detached panel is placed
    // into.
    EXPECT_EQ(f.Panel1->parentWidget(), &f);
}
