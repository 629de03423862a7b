#include "trendwindow.h"

#include "readingvalue.h"
#include "safefile.h"

#include <QAbstractItemModel>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineSeries>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSvgGenerator>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWheelEvent>
#include <cmath>

namespace km {

namespace {

constexpr int kBatchMs = 100;          // appends are drawn at most this often
constexpr int kMarkersUpTo = 100;      // below this many points, mark each one
constexpr double kWheelZoomStep = 0.8; // view size per wheel notch
constexpr int kKeyPanPixels = 20;

QString orDash(const std::optional<double>& v) {
    return v ? formatResistance(*v) : QStringLiteral("-");
}

} // namespace

QString formatResistance(double ohms) {
    const double a = std::abs(ohms);
    if (a != 0 && a < 1.0) return QString::number(ohms * 1000.0, 'g', 6) + QStringLiteral(" mOhm");
    if (a >= 1000.0) return QString::number(ohms / 1000.0, 'g', 6) + QStringLiteral(" KOhm");
    return QString::number(ohms, 'g', 6) + QStringLiteral(" Ohm");
}

// Chart view with wheel zoom and panning (middle button, or Shift with the left
// button; the plain left button draws the zoom rectangle, the right one zooms out).
class TrendChartView : public QChartView {
public:
    TrendChartView(QChart* chart, QWidget* parent) : QChartView(chart, parent) {
        setRubberBand(QChartView::RectangleRubberBand);
        setRenderHint(QPainter::Antialiasing);
        setFocusPolicy(Qt::StrongFocus);
    }

    std::function<void()> userMoved;

protected:
    void wheelEvent(QWheelEvent* e) override {
        const double notches = e->angleDelta().y() / 120.0;
        if (notches == 0) {
            QChartView::wheelEvent(e);
            return;
        }
        const double f = std::pow(kWheelZoomStep, notches);
        const QRectF area = chart()->plotArea();
        QPointF c = chart()->mapFromScene(mapToScene(e->position().toPoint()));
        if (!area.contains(c)) c = area.center();
        // keep the point under the cursor where it is
        chart()->zoomIn(QRectF(c.x() - (c.x() - area.left()) * f, c.y() - (c.y() - area.top()) * f,
                               area.width() * f, area.height() * f));
        moved();
        e->accept();
    }

    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::MiddleButton ||
            (e->button() == Qt::LeftButton && (e->modifiers() & Qt::ShiftModifier))) {
            panning_ = true;
            last_ = e->position();
            setCursor(Qt::ClosedHandCursor);
            e->accept();
            return;
        }
        QChartView::mousePressEvent(e);
    }

    void mouseMoveEvent(QMouseEvent* e) override {
        if (panning_) {
            const QPointF d = e->position() - last_;
            last_ = e->position();
            chart()->scroll(-d.x(), d.y());
            moved();
            e->accept();
            return;
        }
        QChartView::mouseMoveEvent(e);
    }

    void mouseReleaseEvent(QMouseEvent* e) override {
        if (panning_) {
            panning_ = false;
            unsetCursor();
            e->accept();
            return;
        }
        QChartView::mouseReleaseEvent(e);
        moved();
    }

    void keyPressEvent(QKeyEvent* e) override {
        switch (e->key()) {
        case Qt::Key_Left:
            chart()->scroll(-kKeyPanPixels, 0);
            break;
        case Qt::Key_Right:
            chart()->scroll(kKeyPanPixels, 0);
            break;
        case Qt::Key_Up:
            chart()->scroll(0, kKeyPanPixels);
            break;
        case Qt::Key_Down:
            chart()->scroll(0, -kKeyPanPixels);
            break;
        case Qt::Key_Plus:
            chart()->zoomIn();
            break;
        case Qt::Key_Minus:
            chart()->zoomOut();
            break;
        default:
            QChartView::keyPressEvent(e);
            return;
        }
        moved();
        e->accept();
    }

private:
    void moved() {
        if (userMoved) userMoved();
    }

    bool panning_ = false;
    QPointF last_;
};

TrendWindow::TrendWindow(QAbstractItemModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    setWindowFlag(Qt::Window);
    setWindowTitle(QStringLiteral("Trend"));
    resize(960, 540);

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

    auto* fitButton = new QPushButton(QStringLiteral("Fit"), this);
    fitButton->setToolTip(QStringLiteral("Show all readings"));
    connect(fitButton, &QPushButton::clicked, this, &TrendWindow::fitAll);
    auto* resetButton = new QPushButton(QStringLiteral("Reset"), this);
    resetButton->setToolTip(QStringLiteral("Clear the plot and the statistics"));
    connect(resetButton, &QPushButton::clicked, this, &TrendWindow::reset);
    auto* saveButton = new QPushButton(QStringLiteral("Save plot..."), this);
    connect(saveButton, &QPushButton::clicked, this, &TrendWindow::saveDialog);

    auto* hint =
        new QLabel(QStringLiteral("Drag: zoom\nWheel: zoom\nShift+drag: pan\nRight click: zoom out"), this);
    hint->setEnabled(false);

    auto* side = new QVBoxLayout;
    side->addLayout(stats);
    side->addWidget(followBox_);
    side->addWidget(fitButton);
    side->addWidget(resetButton);
    side->addWidget(saveButton);
    side->addStretch(1);
    side->addWidget(hint);

    auto* top = new QHBoxLayout(this);
    top->addWidget(view_, 1);
    top->addLayout(side);

    batchTimer_ = new QTimer(this);
    batchTimer_->setSingleShot(true);
    batchTimer_->setInterval(kBatchMs);
    connect(batchTimer_, &QTimer::timeout, this, &TrendWindow::flushPending);

    setXAxisMode(XAxis::Time);

    if (model_) {
        connect(model_, &QAbstractItemModel::rowsInserted, this, &TrendWindow::onRowsInserted);
        connect(model_, &QAbstractItemModel::rowsRemoved, this, &TrendWindow::rebuild);
        connect(model_, &QAbstractItemModel::rowsMoved, this, &TrendWindow::rebuild);
        connect(model_, &QAbstractItemModel::modelReset, this, &TrendWindow::rebuild);
        connect(model_, &QAbstractItemModel::layoutChanged, this, &TrendWindow::rebuild);
    }
    rebuild();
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
    Point p{readings_, std::nullopt, *value.ohms};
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
    yScale_ = biggest == 0 ? 1.0 : biggest < 1.0 ? 1e3 : biggest >= 1000.0 ? 1e-3 : 1.0;
    yAxis_->setTitleText(yScale_ > 1   ? QStringLiteral("mOhm")
                         : yScale_ < 1 ? QStringLiteral("KOhm")
                                       : QStringLiteral("Ohm"));
}

std::optional<double> TrendWindow::plotX(const Point& p) const {
    if (xMode_ == XAxis::Reading) return p.index;
    if (p.msecs) return static_cast<double>(*p.msecs);
    return std::nullopt;
}

// Puts the points with x in [x0, x1] on the plot (with their neighbours outside,
// so lines run to the edges), thinned to the budget. Returns their y extent.
std::optional<TrendWindow::Extent> TrendWindow::plotRange(double x0, double x1) {
    const bool sorted = xMode_ == XAxis::Reading || timeSorted_;
    size_t begin = 0;
    if (sorted) {
        const auto it = std::lower_bound(points_.begin(), points_.end(), x0,
                                         [&](const Point& p, double x) { return *plotX(p) < x; });
        begin = static_cast<size_t>(it - points_.begin());
        if (begin > 0) --begin;
    }
    QList<QPointF> in;
    Extent ys;
    std::optional<QPointF> prev;
    bool prevInside = false;
    for (size_t i = begin; i < points_.size(); ++i) {
        const auto x = plotX(points_[i]);
        if (!x) continue;
        const QPointF q(*x, points_[i].ohms * yScale_);
        const bool inside = *x >= x0 && *x <= x1;
        if (inside) {
            if (prev && !prevInside) in.push_back(*prev);
            in.push_back(q);
            ys.add(q.y());
        } else if (prevInside) {
            in.push_back(q);
            if (sorted) break;
        }
        prev = q;
        prevInside = inside;
    }

    if (in.size() > kPlotBudget) {
        // lowest and highest of each run, in the order they came
        const qsizetype runs = kPlotBudget / 2;
        const qsizetype per = (in.size() + runs - 1) / runs;
        QList<QPointF> thin;
        thin.reserve(2 * runs + 2);
        for (qsizetype start = 0; start < in.size(); start += per) {
            const qsizetype end = std::min(in.size(), start + per);
            qsizetype lo = start, hi = start;
            for (qsizetype k = start + 1; k < end; ++k) {
                if (in[k].y() < in[lo].y()) lo = k;
                if (in[k].y() > in[hi].y()) hi = k;
            }
            thin.push_back(in[std::min(lo, hi)]);
            if (lo != hi) thin.push_back(in[std::max(lo, hi)]);
        }
        in.swap(thin);
    }
    series_->replace(in);
    series_->setPointsVisible(in.size() <= kMarkersUpTo);
    if (!ys.any) return std::nullopt;
    return ys;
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
    const Extent& e = xMode_ == XAxis::Reading ? indexExtent_ : timeExtent_;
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
    const Extent& e = xMode_ == XAxis::Reading ? indexExtent_ : timeExtent_;
    double x0 = 0, x1 = 1;
    if (e.any) {
        x1 = e.hi;
        x0 = followWidth_ > 0 ? std::max(e.lo, e.hi - followWidth_) : e.lo;
        if (x1 <= x0) x1 = x0 + (timeAxis_ ? 1000.0 : 1.0);
    } else if (timeAxis_) {
        x1 = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
        x0 = x1 - 60000.0;
    }
    const auto ys = plotRange(x0, x1);
    double y0 = 0, y1 = 1;
    if (ys) {
        y0 = ys->lo;
        y1 = ys->hi;
        const double span = y1 - y0;
        const double pad = span > 0 ? span * 0.05 : (std::abs(y0) > 0 ? std::abs(y0) * 0.01 : 1e-3);
        y0 -= pad;
        y1 += pad;
    }
    // Each range change redraws the whole line, so a y range that still fits
    // the data well is kept.
    const double curLo = yAxis_->min(), curHi = yAxis_->max();
    const bool fits = ys && curLo <= y0 && curHi >= y1 && (y1 - y0) > 0.5 * (curHi - curLo);
    if (!fits) {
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
