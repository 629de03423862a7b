#include "trendwindow.h"

#include "readingvalue.h"
#include "safefile.h"
#include "trendchartview.h"

#include <QAbstractItemModel>
#include <QChart>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSvgGenerator>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <cmath>

namespace km {

namespace {

constexpr int kBatchMs = 100;     // appends are drawn at most this often
constexpr int kMarkersUpTo = 100; // below this many points, mark each one

QString orDash(const std::optional<double>& v) {
    return v ? formatResistance(*v) : QStringLiteral("-");
}

} // namespace

TrendWindow::TrendWindow(QAbstractItemModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    setWindowFlag(Qt::Window);
    setWindowTitle(QStringLiteral("Trend"));
    resize(960, 540);

    buildChart();
    auto* top = new QHBoxLayout(this);
    top->addWidget(view_, 1);
    top->addLayout(buildSidePanel());

    batchTimer_ = new QTimer(this);
    batchTimer_->setSingleShot(true);
    batchTimer_->setInterval(kBatchMs);
    connect(batchTimer_, &QTimer::timeout, this, &TrendWindow::flushPending);

    setXAxisMode(XAxis::Time);
    watchModel();
    rebuild();
}

void TrendWindow::buildChart() {
    chart_ = new QChart;
    chart_->legend()->hide();
    chart_->setMargins(QMargins(4, 4, 4, 4));
    series_ = new QLineSeries(chart_);
    series_->setName(QStringLiteral("MainValue"));
    chart_->addSeries(series_);
    yAxis_ = new QValueAxis(chart_);
    yAxis_->setTitleText(QStringLiteral("Ohm"));
    yAxis_->setLabelFormat(QStringLiteral("%.5g"));
    chart_->addAxis(yAxis_, Qt::AlignLeft);
    series_->attachAxis(yAxis_);

    view_ = new TrendChartView(chart_, this); // the view owns the chart
    view_->userMoved = [this] { userMovedView(); };
}

QLayout* TrendWindow::buildSidePanel() {
    auto* stats = new QFormLayout;
    auto addStat = [&](const QString& title) {
        auto* l = new QLabel(QStringLiteral("-"), this);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        l->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("-000.000 mOhm")));
        stats->addRow(title, l);
        return l;
    };
    countLabel_ = addStat(QStringLiteral("Count"));
    notNumberLabel_ = addStat(QStringLiteral("No number"));
    minLabel_ = addStat(QStringLiteral("Min"));
    maxLabel_ = addStat(QStringLiteral("Max"));
    meanLabel_ = addStat(QStringLiteral("Mean"));
    stdDevLabel_ = addStat(QStringLiteral("Std dev"));
    passLabel_ = addStat(QStringLiteral("PASS"));
    failLabel_ = addStat(QStringLiteral("FAIL"));
    yieldLabel_ = addStat(QStringLiteral("Yield"));

    followBox_ = new QCheckBox(QStringLiteral("Follow"), this);
    followBox_->setChecked(true);
    followBox_->setToolTip(QStringLiteral("Keep the newest reading in view"));
    connect(followBox_, &QCheckBox::toggled, this, &TrendWindow::setFollow);

    xAxisBox_ = new QComboBox(this);
    xAxisBox_->addItem(QStringLiteral("Time"));
    xAxisBox_->addItem(QStringLiteral("Reading"));
    connect(xAxisBox_, &QComboBox::currentIndexChanged, this,
            [this](int i) { setXAxisMode(i == 0 ? XAxis::Time : XAxis::Reading); });
    stats->addRow(QStringLiteral("X axis"), xAxisBox_);

    auto button = [this](const QString& text, const QString& tip, void (TrendWindow::*slot)()) {
        auto* b = new QPushButton(text, this);
        b->setToolTip(tip);
        connect(b, &QPushButton::clicked, this, slot);
        return b;
    };
    auto* hint =
        new QLabel(QStringLiteral("Drag: zoom\nWheel: zoom\nShift+drag: pan\nRight click: zoom out"), this);
    hint->setEnabled(false);

    auto* side = new QVBoxLayout;
    side->addLayout(stats);
    side->addWidget(followBox_);
    side->addWidget(button(QStringLiteral("Fit"), QStringLiteral("Show all readings"), &TrendWindow::fitAll));
    side->addWidget(button(QStringLiteral("Reset"), QStringLiteral("Clear the plot and the statistics"),
                           &TrendWindow::reset));
    side->addWidget(button(QStringLiteral("Save plot..."), QString(), &TrendWindow::saveDialog));
    side->addStretch(1);
    side->addWidget(hint);
    return side;
}

void TrendWindow::watchModel() {
    if (!model_) return;
    connect(model_, &QAbstractItemModel::rowsInserted, this, &TrendWindow::onRowsInserted);
    // Anything but an append may have changed rows already taken: start over.
    connect(model_, &QAbstractItemModel::rowsRemoved, this, &TrendWindow::rebuild);
    connect(model_, &QAbstractItemModel::rowsMoved, this, &TrendWindow::rebuild);
    connect(model_, &QAbstractItemModel::modelReset, this, &TrendWindow::rebuild);
    connect(model_, &QAbstractItemModel::layoutChanged, this, &TrendWindow::rebuild);
}

TrendWindow::~TrendWindow() = default;

int TrendWindow::plottedPoints() const {
    return static_cast<int>(series_->count());
}

bool TrendWindow::follow() const {
    return followBox_->isChecked();
}

void TrendWindow::onRowsInserted(const QModelIndex& parent, int first, int last) {
    if (parent.isValid()) return;
    // The verdict belongs to the moment of the append; the cells are read at the
    // next batch, so a model that fills a row after inserting it is read complete.
    for (int r = first; r <= last; ++r)
        pending_.push_back({r, verdictSource_ ? verdictSource_(r) : Verdict::None});
    if (!batchTimer_->isActive()) batchTimer_->start();
}

void TrendWindow::takeRow(int row, Verdict verdict) {
    auto cell = [&](int col) { return model_->data(model_->index(row, col)).toString(); };
    const auto value = readingValue(cell(ColMainValue), cell(ColMainUnit));
    stats_.add(value.ohms, verdict);
    readings_ += 1;
    if (!value.ohms) return;
    trend::Point p{readings_, std::nullopt, *value.ohms};
    if (const auto when = readingTime(cell(ColTime))) p.msecs = when->toMSecsSinceEpoch();
    indexExtent_.add(p.index);
    if (p.msecs) {
        const double t = static_cast<double>(*p.msecs);
        if (timeExtent_.any && t < timeExtent_.hi) timeSorted_ = false;
        timeExtent_.add(t);
    } else {
        timeSorted_ = false;
    }
    points_.push_back(p);
}

void TrendWindow::clearData() {
    batchTimer_->stop();
    pending_.clear();
    stats_.reset();
    points_.clear();
    readings_ = 0;
    indexExtent_ = {};
    timeExtent_ = {};
    timeSorted_ = true;
}

// Chooses the axis unit from the largest reading.
void TrendWindow::pickYScale() {
    double biggest = 0;
    if (stats_.count() > 0) biggest = std::max(std::abs(*stats_.min()), std::abs(*stats_.max()));
    yScale_ = trend::yScaleFor(biggest);
    yAxis_->setTitleText(trend::yUnitFor(yScale_));
}

trend::XMode TrendWindow::xMode() const {
    return xMode_ == XAxis::Reading ? trend::XMode::Reading : trend::XMode::Time;
}

// Puts the points with x in [x0, x1] on the plot, thinned to the budget; returns their y extent.
trend::Extent TrendWindow::plotRange(double x0, double x1) {
    const bool sorted = xMode_ == XAxis::Reading || timeSorted_;
    trend::Slice slice = trend::selectRange(points_, xMode(), sorted, x0, x1, yScale_);
    const QList<QPointF> shown = trend::thinned(std::move(slice.points), kPlotBudget);
    series_->replace(shown);
    series_->setPointsVisible(shown.size() <= kMarkersUpTo);
    return slice.ys;
}

std::pair<double, double> TrendWindow::shownRange() const {
    if (indexAxis_) return {indexAxis_->min(), indexAxis_->max()};
    if (timeAxis_)
        return {static_cast<double>(timeAxis_->min().toMSecsSinceEpoch()),
                static_cast<double>(timeAxis_->max().toMSecsSinceEpoch())};
    return {0, 0};
}

void TrendWindow::flushPending() {
    batchTimer_->stop();
    if (pending_.empty()) return;
    if (model_) {
        const int rows = model_->rowCount();
        for (const Pending& p : pending_)
            if (p.row < rows) takeRow(p.row, p.verdict);
    }
    pending_.clear();
    pickYScale();
    if (follow()) {
        updateAxes();
    } else {
        // the view stays put; new readings show if they fall inside it
        const auto [lo, hi] = shownRange();
        plotRange(lo, hi);
    }
    updateStatsLabels();
    emit plotUpdated();
}

void TrendWindow::rebuild() {
    clearData();
    if (model_) {
        const int rows = model_->rowCount();
        points_.reserve(static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r)
            takeRow(r, Verdict::None);
    }
    pickYScale();
    updateAxes();
    updateStatsLabels();
    emit plotUpdated();
}

void TrendWindow::reset() {
    clearData();
    pickYScale();
    updateAxes();
    updateStatsLabels();
    emit plotUpdated();
}

void TrendWindow::setXAxisMode(XAxis mode) {
    const bool changed = mode != xMode_ || chart_->axes(Qt::Horizontal).isEmpty();
    xMode_ = mode;
    if (xAxisBox_->currentIndex() != (mode == XAxis::Time ? 0 : 1))
        xAxisBox_->setCurrentIndex(mode == XAxis::Time ? 0 : 1); // comes back here, unchanged
    if (!changed) return;
    for (QAbstractAxis* old : chart_->axes(Qt::Horizontal)) {
        chart_->removeAxis(old);
        delete old;
    }
    indexAxis_ = nullptr;
    timeAxis_ = nullptr;
    if (mode == XAxis::Time) {
        timeAxis_ = new QDateTimeAxis(chart_);
        timeAxis_->setTitleText(QStringLiteral("Time"));
        timeAxis_->setFormat(QStringLiteral("hh:mm:ss"));
        timeAxis_->setTickCount(6);
        chart_->addAxis(timeAxis_, Qt::AlignBottom);
        series_->attachAxis(timeAxis_);
    } else {
        indexAxis_ = new QValueAxis(chart_);
        indexAxis_->setTitleText(QStringLiteral("Reading"));
        indexAxis_->setLabelFormat(QStringLiteral("%.0f"));
        chart_->addAxis(indexAxis_, Qt::AlignBottom);
        series_->attachAxis(indexAxis_);
    }
    followWidth_ = 0;
    updateAxes();
}

void TrendWindow::setFollow(bool on) {
    if (followBox_->isChecked() != on) {
        followBox_->setChecked(on); // comes back here through toggled
        return;
    }
    if (!on) return;
    // Ticking Follow keeps a zoomed-in width; otherwise everything stays in view.
    followWidth_ = 0;
    const trend::Extent& e = xMode_ == XAxis::Reading ? indexExtent_ : timeExtent_;
    if (e.any && e.hi > e.lo) {
        const auto [lo, hi] = shownRange();
        if (lo > e.lo || hi < e.hi) followWidth_ = hi - lo;
    }
    updateAxes();
}

void TrendWindow::fitAll() {
    followWidth_ = 0;
    updateAxes();
}

// Shows everything, or with a follow width the newest stretch of that width.
void TrendWindow::updateAxes() {
    const trend::Extent& xs = xMode_ == XAxis::Reading ? indexExtent_ : timeExtent_;
    const auto [x0, x1] = trend::xRangeToShow(xs, followWidth_, timeAxis_ != nullptr,
                                              static_cast<double>(QDateTime::currentMSecsSinceEpoch()));
    const trend::Extent ys = plotRange(x0, x1);
    const auto [y0, y1] = trend::paddedYRange(ys);
    if (!ys.any || !trend::yRangeStillFits(yAxis_->min(), yAxis_->max(), y0, y1)) {
        yAxis_->setRange(y0, y1);
        yAxis_->applyNiceNumbers();
    }
    setXRange(x0, x1);
}

void TrendWindow::setXRange(double x0, double x1) {
    if (indexAxis_) {
        indexAxis_->setRange(x0, x1);
    } else if (timeAxis_) {
        timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x0)),
                            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x1)));
        const bool days = x1 - x0 > 24.0 * 3600 * 1000;
        timeAxis_->setFormat(days ? QStringLiteral("MM-dd hh:mm") : QStringLiteral("hh:mm:ss"));
    }
    shownX_ = shownRange();
}

void TrendWindow::userMovedView() {
    const auto now = shownRange();
    // A click that zoomed nothing leaves Follow alone.
    if (now == shownX_) return;
    shownX_ = now;
    // the thinned points were chosen for the old range
    plotRange(now.first, now.second);
    if (follow()) setFollow(false);
}

void TrendWindow::updateStatsLabels() {
    countLabel_->setText(QString::number(stats_.count()));
    notNumberLabel_->setText(QString::number(stats_.notNumberCount()));
    minLabel_->setText(orDash(stats_.min()));
    maxLabel_->setText(orDash(stats_.max()));
    meanLabel_->setText(orDash(stats_.mean()));
    stdDevLabel_->setText(orDash(stats_.stdDev()));
    passLabel_->setText(QString::number(stats_.passCount()));
    failLabel_->setText(QString::number(stats_.failCount()));
    const auto y = stats_.yield();
    yieldLabel_->setText(y ? QString::number(*y * 100.0, 'f', 1) + QStringLiteral(" %")
                           : QStringLiteral("-"));
}

bool TrendWindow::savePlot(const QString& path, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != u"png" && suffix != u"svg")
        return fail(QStringLiteral("Unknown image type: %1 (use .png or .svg)").arg(path));
    km::SafeFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    if (suffix == u"png") {
        if (!view_->grab().save(&file, "PNG"))
            return fail(file.errorString().isEmpty() ? QStringLiteral("Cannot write %1").arg(path)
                                                     : file.errorString());
    } else {
        QSvgGenerator svg;
        svg.setOutputDevice(&file);
        svg.setSize(view_->size());
        svg.setViewBox(QRect(QPoint(0, 0), view_->size()));
        svg.setTitle(QStringLiteral("KM305 trend"));
        QPainter painter;
        if (!painter.begin(&svg)) return fail(QStringLiteral("Cannot write %1").arg(path));
        view_->render(&painter);
        painter.end();
    }
    if (!file.commit()) return fail(file.errorString());
    return true;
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
