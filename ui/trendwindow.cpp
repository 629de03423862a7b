// SPDX-License-Identifier: GPL-3.0-or-later
#include "trendwindow.h"

#include "limitsbox.h"
#include "readingtable.h"
#include "spccharts.h"
#include "trendchart.h"
#include "trendchartview.h"
#include "trendfigures.h"
#include "trendplotimage.h"
#include "trendseries.h"
#include "trendside.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QValueAxis>

namespace km {

TrendWindow::TrendWindow(TReadingTable* table, QWidget* parent)
    : QWidget(parent), m_table(table), m_series(new TrendSeries(table, this)) {
    setWindowFlag(Qt::Window);
    setWindowTitle(QStringLiteral("Trend"));
    resize(1060, 600);

    m_plot = std::make_unique<TrendChart>(this);
    m_view = m_plot->view();
    m_view->userMoved = [this] { userMovedView(); };
    buildTabs();
    auto* top = new QHBoxLayout(this);
    top->addWidget(m_tabs, 1);
    // The figures and controls scroll when the screen is lower or narrower than they need: the
    // window fits a small screen at any scale.
    auto* side = new TrendSidePanel(this);
    m_figures = side->figures();
    m_limitsBox = side->limitsBox();
    m_followBox = side->followBox();
    m_xAxisBox = side->xAxisBox();
    connect(m_followBox, &QCheckBox::toggled, this, &TrendWindow::setFollow);
    connect(m_xAxisBox, &QComboBox::currentIndexChanged, this,
            [this](int i) { setXAxisMode(i == 0 ? XAxis::Time : XAxis::Reading); });
    connect(m_limitsBox, &LimitsBox::limitsChosen, this, &TrendWindow::setLimits);
    connect(side, &TrendSidePanel::fitClicked, this, &TrendWindow::fitAll);
    connect(side, &TrendSidePanel::resetClicked, this, &TrendWindow::reset);
    connect(side, &TrendSidePanel::saveClicked, this, &TrendWindow::saveDialog);
    top->addWidget(side);
    if (m_table) {
        m_limitsBox->showLimits(m_table->limits());
        connect(m_table, &TReadingTable::limitsChanged, this, [this] {
            m_limitsBox->showLimits(m_table->limits());
            pickYScale();
            updateAxes();
            showFigures();
            refreshSpc();
        });
        // A number typed without a unit is read in the readings' unit.
        auto followUnit = [this] {
            if (const int rows = m_table->rowCount(); rows > 0)
                m_limitsBox->followReadingUnit(m_table->text(rows - 1, TReadingTable::aMUnit));
        };
        followUnit();
        connect(m_table, &QAbstractItemModel::rowsInserted, this, followUnit);
    }
    connect(m_series, &TrendSeries::appended, this, &TrendWindow::appended);
    connect(m_series, &TrendSeries::retaken, this, &TrendWindow::startOver);
    setXAxisMode(XAxis::Time);
    startOver();
}

TrendWindow::~TrendWindow() = default;

void TrendWindow::buildTabs() {
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("TrendTabs"));
    m_tabs->addTab(m_view, QStringLiteral("Trend"));
    m_histogram = new SpcChartWidget(SpcChartWidget::Kind::Histogram, this);
    m_histogram->setObjectName(QStringLiteral("Histogram"));
    m_tabs->addTab(m_histogram, QStringLiteral("Histogram"));
    m_imr = new SpcChartWidget(SpcChartWidget::Kind::Imr, this);
    m_imr->setObjectName(QStringLiteral("ImrChart"));
    m_tabs->addTab(m_imr, QStringLiteral("I-MR chart"));
    connect(m_tabs, &QTabWidget::currentChanged, this, &TrendWindow::refreshSpc);
}

const RunningStats& TrendWindow::stats() const {
    return m_series->stats();
}

int TrendWindow::plottedPoints() const {
    return m_plot->plottedPoints();
}

QChart* TrendWindow::chart() const {
    return m_plot->chart();
}

QValueAxis* TrendWindow::valueAxis() const {
    return m_plot->valueAxis();
}

bool TrendWindow::follow() const {
    return m_followBox->isChecked();
}

// Chooses the axis unit: one unit for the axis and every figure beside it, from the largest
// reading or limit.
void TrendWindow::pickYScale() {
    double biggest = 0;
    const RunningStats& s = m_series->stats();
    if (s.count() > 0) biggest = std::max(std::abs(*s.min()), std::abs(*s.max()));
    const SpcFigures f = figures();
    for (const auto& v : {f.min, f.max, f.limits.lo, f.limits.hi})
        if (v) biggest = std::max(biggest, std::abs(*v));
    m_yScale = trend::yScaleFor(biggest);
    m_plot->setYTitle(trend::yUnitFor(m_yScale));
}

// Puts the points with x in [x0, x1] on the plot, thinned to the budget; returns their y extent.
trend::Extent TrendWindow::plotRange(double x0, double x1) {
    return m_plot->plot(m_series->points(), m_xMode == XAxis::Reading || m_series->timeSorted(), x0, x1,
                        m_yScale);
}

void TrendWindow::flushPending() {
    m_series->flush();
}

void TrendWindow::appended() {
    pickYScale();
    if (follow()) {
        updateAxes();
    } else {
        // the view stays put; new readings show if they fall inside it
        const auto [lo, hi] = m_plot->shownRange();
        plotRange(lo, hi);
    }
    showFigures();
    refreshSpc();
    emit plotUpdated();
}

// A cleared or loaded table, or a reset, starts with everything in view and following: a
// zoom kept from before would show none of the new readings.
void TrendWindow::startOver() {
    m_followWidth = 0;
    if (!follow()) {
        const QSignalBlocker quiet(m_followBox);
        m_followBox->setChecked(true);
    }
    pickYScale();
    updateAxes();
    showFigures();
    refreshSpc();
    emit plotUpdated();
}

void TrendWindow::reset() {
    m_series->reset();
    startOver();
}

void TrendWindow::setXAxisMode(XAxis mode) {
    const bool changed = mode != m_xMode || m_plot->chart()->axes(Qt::Horizontal).isEmpty();
    m_xMode = mode;
    if (m_xAxisBox->currentIndex() != (mode == XAxis::Time ? 0 : 1))
        m_xAxisBox->setCurrentIndex(mode == XAxis::Time ? 0 : 1); // comes back here, unchanged
    if (!changed) return;
    m_plot->setXMode(mode == XAxis::Time ? trend::XMode::Time : trend::XMode::Reading);
    m_followWidth = 0;
    updateAxes();
}

void TrendWindow::setFollow(bool on) {
    if (m_followBox->isChecked() != on) {
        m_followBox->setChecked(on); // comes back here through toggled
        return;
    }
    if (!on) return;
    // Ticking Follow keeps a zoomed-in width; otherwise everything stays in view.
    m_followWidth = 0;
    const trend::Extent& e = m_xMode == XAxis::Reading ? m_series->indexExtent() : m_series->timeExtent();
    if (e.any && e.hi > e.lo) {
        const auto [lo, hi] = m_plot->shownRange();
        if (lo > e.lo || hi < e.hi) m_followWidth = hi - lo;
    }
    updateAxes();
}

void TrendWindow::fitAll() {
    m_followWidth = 0;
    updateAxes();
}

// Shows everything, or with a follow width the newest stretch of that width.
void TrendWindow::updateAxes() {
    const trend::Extent& xs = m_xMode == XAxis::Reading ? m_series->indexExtent() : m_series->timeExtent();
    const auto [x0, x1] = trend::xRangeToShow(xs, m_followWidth, m_plot->timeAxis(),
                                              static_cast<double>(QDateTime::currentMSecsSinceEpoch()));
    trend::Extent ys = plotRange(x0, x1);
    const Limits l = limits();
    const bool readings = ys.any;
    // The limits stay in view with the readings.
    if (readings) {
        if (l.lo) ys.add(*l.lo * m_yScale);
        if (l.hi) ys.add(*l.hi * m_yScale);
    }
    auto [y0, y1] = trend::paddedYRange(ys);
    if (readings && ys.lo >= 0)
        y0 = std::max(y0, 0.0); // no negative resistance axis for readings that are not
    QValueAxis* y = m_plot->valueAxis();
    if (!readings || !trend::yRangeStillFits(y->min(), y->max(), y0, y1)) {
        const trend::NiceAxis a = trend::niceAxis(y0, y1, 6);
        setAxisRange(*y, a.lo, a.hi, trend::niceStep(a.hi - a.lo, 6));
    }
    m_plot->roundTicks();
    m_plot->setXRange(x0, x1);
    m_shownX = m_plot->shownRange();
    m_plot->showLimits(limits(), m_yScale);
}

void TrendWindow::userMovedView() {
    const auto now = m_plot->shownRange();
    // A click that zoomed nothing leaves Follow alone.
    if (now == m_shownX) return;
    m_shownX = now;
    // the thinned points were chosen for the old range
    plotRange(now.first, now.second);
    m_plot->roundTicks();
    m_plot->showLimits(limits(), m_yScale);
    if (follow()) setFollow(false);
}

void TrendWindow::showFigures() {
    m_figures->showFigures(figures(), unit());
}

SpcFigures TrendWindow::figures() const {
    return m_table ? m_table->figures() : SpcFigures{};
}

SpcSnapshot TrendWindow::snapshot() const {
    return m_table ? spcSnapshot(*m_table) : SpcSnapshot{};
}

Limits TrendWindow::limits() const {
    return m_table ? m_table->limits() : Limits{};
}

void TrendWindow::setLimits(const Limits& limits) {
    if (m_table) m_table->setLimits(limits); // comes back through limitsChanged
}

EngineeringUnit TrendWindow::unit() const {
    return {m_yScale, trend::yUnitFor(m_yScale)};
}

// The charts are drawn from a fresh snapshot only while one of them is in view.
void TrendWindow::refreshSpc() {
    QWidget* shown = m_tabs->currentWidget();
    if (shown != m_histogram && shown != m_imr) return;
    static_cast<SpcChartWidget*>(shown)->setSnapshot(snapshot(), unit());
}

bool TrendWindow::savePlot(const QString& path, QString* error) {
    flushPending();
    refreshSpc();
    QWidget* shown = m_tabs->currentWidget();
    TrendPlotImage image{m_tabs->tabText(m_tabs->currentIndex()),
                         m_sourceTitle,
                         snapshot(),
                         unit(),
                         font(),
                         shown->size(),
                         {}};
    if (shown == m_histogram || shown == m_imr) {
        const SpcChartWidget::Kind kind = static_cast<SpcChartWidget*>(shown)->kind();
        image.paintChart = [&image, kind](QPainter& p, const QRectF& area) {
            SpcChartWidget copy(kind);
            copy.setFont(image.font);
            copy.setSnapshot(image.snapshot, image.unit);
            copy.paintInto(p, area.adjusted(4, 4, -4, -4));
        };
    } else {
        image.paintChart = [this](QPainter& p, const QRectF& area) {
            m_view->render(&p, area, QRect(QPoint(0, 0), m_view->size()));
        };
    }
    return saveTrendPlot(path, image, error);
}

void TrendWindow::saveDialog() {
    QString filter;
    QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save plot"), QString(),
                                     QStringLiteral("PNG image (*.png);;SVG drawing (*.svg)"), &filter);
    if (path.isEmpty()) return;
    if (QFileInfo(path).suffix().isEmpty())
        path += filter.startsWith(u"SVG") ? QStringLiteral(".svg") : QStringLiteral(".png");
    QString error;
    if (!savePlot(path, &error)) QMessageBox::warning(this, windowTitle(), error);
}

} // namespace km
