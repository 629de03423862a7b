// SPDX-License-Identifier: GPL-3.0-or-later
#include "trendwindow.h"

#include "limitsbox.h"
#include "readingtable.h"
#include "readingvalue.h"
#include "safefile.h"
#include "spccharts.h"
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
#include <QImage>
#include <QLabel>
#include <QLineSeries>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QSvgGenerator>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <cmath>

namespace km {

namespace {

constexpr int kBatchMs = 100;     // appends are drawn at most this often
constexpr int kMarkersUpTo = 100; // below this many points, mark each one

QString percent(const std::optional<double>& v) {
    return v ? QString::number(*v * 100.0, 'f', 1) + QStringLiteral(" %") : QStringLiteral("-");
}

QString timeOf(std::optional<qint64> ms) {
    return ms ? QDateTime::fromMSecsSinceEpoch(*ms).toString(u"yyyy-MM-dd hh:mm:ss") : QStringLiteral("?");
}

// The side panel at its own width where there is room, the vertical scroll bar beside it; where
// there is not, narrower, scrolling.
class SideScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override {
        const QSize s = widget() ? widget()->sizeHint() : QScrollArea::sizeHint();
        return {s.width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * frameWidth(), s.height()};
    }
    QSize minimumSizeHint() const override { return {fontMetrics().averageCharWidth() * 12, 100}; }
};

} // namespace

TrendWindow::TrendWindow(QAbstractItemModel* model, QWidget* parent)
    : QWidget(parent), m_model(model), m_table(qobject_cast<TReadingTable*>(model)) {
    setWindowFlag(Qt::Window);
    setWindowTitle(QStringLiteral("Trend"));
    resize(1060, 600);

    buildChart();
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
    auto* top = new QHBoxLayout(this);
    top->addWidget(m_tabs, 1);
    // The figures and controls scroll when the screen is lower or narrower than they need: the
    // window fits a small screen at any scale.
    auto* side = new QWidget;
    side->setObjectName(QStringLiteral("TrendSide"));
    side->setLayout(buildSidePanel());
    auto* sideScroll = new SideScroll(this);
    sideScroll->setObjectName(QStringLiteral("TrendSideScroll"));
    sideScroll->setFrameShape(QFrame::NoFrame);
    sideScroll->setWidgetResizable(true);
    sideScroll->setWidget(side);
    top->addWidget(sideScroll);
    if (m_table) {
        m_limitsBox->showLimits(m_table->limits());
        connect(m_table, &TReadingTable::limitsChanged, this, [this] {
            m_limitsBox->showLimits(m_table->limits());
            pickYScale();
            updateAxes();
            updateStatsLabels();
            refreshSpc();
        });
    }

    // A number typed without a unit is read in the readings' unit (the unit column, 3).
    if (m_model) {
        auto followUnit = [this] {
            if (const int rows = m_model->rowCount(); rows > 0 && m_model->columnCount() > 3)
                m_limitsBox->followReadingUnit(m_model->index(rows - 1, 3).data().toString());
        };
        followUnit();
        connect(m_model, &QAbstractItemModel::rowsInserted, this, followUnit);
    }

    m_batchTimer = new QTimer(this);
    m_batchTimer->setSingleShot(true);
    m_batchTimer->setInterval(kBatchMs);
    connect(m_batchTimer, &QTimer::timeout, this, &TrendWindow::flushPending);

    setXAxisMode(XAxis::Time);
    watchModel();
    rebuild();
}

void TrendWindow::buildChart() {
    m_chart = new QChart;
    m_chart->legend()->hide();
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    m_series = new QLineSeries(m_chart);
    m_series->setName(QStringLiteral("MainValue"));
    m_chart->addSeries(m_series);
    m_yAxis = new QValueAxis(m_chart);
    m_yAxis->setTitleText(QStringLiteral("Ohm"));
    m_yAxis->setLabelFormat(QStringLiteral("%.5g"));
    m_chart->addAxis(m_yAxis, Qt::AlignLeft);
    m_series->attachAxis(m_yAxis);
    // The user's limits as lines across the plot.
    for (QLineSeries** line : {&m_loSeries, &m_hiSeries}) {
        *line = new QLineSeries(m_chart);
        (*line)->setName(line == &m_loSeries ? QStringLiteral("LO") : QStringLiteral("HI"));
        (*line)->setPen(QPen(QColor(0xd0, 0x20, 0x20), 1.5, Qt::DashLine));
        m_chart->addSeries(*line);
        (*line)->attachAxis(m_yAxis);
    }

    m_view = new TrendChartView(m_chart, this); // the view owns the chart
    m_view->userMoved = [this] { userMovedView(); };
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
    m_countLabel = addStat(QStringLiteral("Count"));
    m_notNumberLabel = addStat(QStringLiteral("No value"));
    m_minLabel = addStat(QStringLiteral("Min"));
    m_maxLabel = addStat(QStringLiteral("Max"));
    m_meanLabel = addStat(QStringLiteral("Mean"));
    m_stdDevLabel = addStat(QStringLiteral("Std dev"));
    m_sigmaLabel = addStat(QStringLiteral("Sigma within"));
    m_cpLabel = addStat(QStringLiteral("Cp"));
    m_cpkLabel = addStat(QStringLiteral("Cpk"));
    m_ppLabel = addStat(QStringLiteral("Pp"));
    m_ppkLabel = addStat(QStringLiteral("Ppk"));
    m_outsideLabel = addStat(QStringLiteral("Below / above"));
    m_passLabel = addStat(QStringLiteral("PASS"));
    m_failLabel = addStat(QStringLiteral("FAIL"));
    m_yieldLabel = addStat(QStringLiteral("Yield"));
    const std::pair<QLabel*, const char*> names[] = {
        {m_countLabel, "StatCount"}, {m_notNumberLabel, "StatNoValue"},
        {m_minLabel, "StatMin"},     {m_maxLabel, "StatMax"},
        {m_meanLabel, "StatMean"},   {m_stdDevLabel, "StatStdDev"},
        {m_sigmaLabel, "StatSigma"}, {m_cpLabel, "StatCp"},
        {m_cpkLabel, "StatCpk"},     {m_ppLabel, "StatPp"},
        {m_ppkLabel, "StatPpk"},     {m_outsideLabel, "StatOutside"},
        {m_passLabel, "StatPass"},   {m_failLabel, "StatFail"},
        {m_yieldLabel, "StatYield"}};
    for (const auto& [label, name] : names)
        label->setObjectName(QString::fromLatin1(name));

    m_followBox = new QCheckBox(QStringLiteral("Follow"), this);
    m_followBox->setChecked(true);
    m_followBox->setToolTip(QStringLiteral("Keep the newest reading in view"));
    connect(m_followBox, &QCheckBox::toggled, this, &TrendWindow::setFollow);

    m_xAxisBox = new QComboBox(this);
    m_xAxisBox->addItem(QStringLiteral("Time"));
    m_xAxisBox->addItem(QStringLiteral("Reading"));
    connect(m_xAxisBox, &QComboBox::currentIndexChanged, this,
            [this](int i) { setXAxisMode(i == 0 ? XAxis::Time : XAxis::Reading); });
    stats->addRow(QStringLiteral("X axis"), m_xAxisBox);

    auto button = [this](const QString& text, const QString& tip, void (TrendWindow::*slot)()) {
        auto* b = new QPushButton(text, this);
        b->setToolTip(tip);
        connect(b, &QPushButton::clicked, this, slot);
        return b;
    };
    auto* hint =
        new QLabel(QStringLiteral("Drag: zoom\nWheel: zoom\nShift+drag: pan\nRight click: zoom out"), this);
    hint->setObjectName(QStringLiteral("TrendHint"));
    // Read as text, not greyed out as a disabled control would be.
    hint->setForegroundRole(QPalette::WindowText);

    m_limitsBox = new LimitsBox(this);
    connect(m_limitsBox, &LimitsBox::limitsChosen, this, &TrendWindow::setLimits);

    auto* side = new QVBoxLayout;
    side->addLayout(stats);
    side->addWidget(m_limitsBox);
    side->addWidget(m_followBox);
    side->addWidget(button(QStringLiteral("Fit"), QStringLiteral("Show all readings"), &TrendWindow::fitAll));
    side->addWidget(
        button(QStringLiteral("Reset"),
               QStringLiteral("Start the plot afresh from the next reading (the table's figures stay)"),
               &TrendWindow::reset));
    side->addWidget(button(QStringLiteral("Save plot..."), QString(), &TrendWindow::saveDialog));
    side->addStretch(1);
    side->addWidget(hint);
    return side;
}

void TrendWindow::watchModel() {
    if (!m_model) return;
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &TrendWindow::onRowsInserted);
    // Anything but an append may have changed rows already taken: start over.
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &TrendWindow::rebuild);
    connect(m_model, &QAbstractItemModel::rowsMoved, this, &TrendWindow::rebuild);
    connect(m_model, &QAbstractItemModel::modelReset, this, &TrendWindow::rebuild);
    connect(m_model, &QAbstractItemModel::layoutChanged, this, &TrendWindow::rebuild);
}

TrendWindow::~TrendWindow() = default;

int TrendWindow::plottedPoints() const {
    return static_cast<int>(m_series->count());
}

bool TrendWindow::follow() const {
    return m_followBox->isChecked();
}

void TrendWindow::onRowsInserted(const QModelIndex& parent, int first, int last) {
    if (parent.isValid()) return;
    // The verdict belongs to the moment of the append; the cells are read at the
    // next batch, so a model that fills a row after inserting it is read complete.
    for (int r = first; r <= last; ++r)
        m_pending.push_back({r, m_verdictSource ? m_verdictSource(r) : Verdict::None});
    if (!m_batchTimer->isActive()) m_batchTimer->start();
}

void TrendWindow::takeRow(int row, Verdict verdict) {
    auto cell = [&](int col) { return m_model->data(m_model->index(row, col)).toString(); };
    const auto value = readingValue(cell(ColMainValue), cell(ColMainUnit));
    m_stats.add(value.ohms, verdict);
    m_spc.add(value.ohms, verdict);
    m_readings += 1;
    if (!value.ohms) return;
    trend::Point p{m_readings, std::nullopt, *value.ohms};
    if (const auto when = readingTime(cell(ColTime))) p.msecs = when->toMSecsSinceEpoch();
    m_indexExtent.add(p.index);
    if (p.msecs) {
        const double t = static_cast<double>(*p.msecs);
        if (m_timeExtent.any && t < m_timeExtent.hi) m_timeSorted = false;
        m_timeExtent.add(t);
    } else {
        m_timeSorted = false;
    }
    m_points.push_back(p);
}

void TrendWindow::clearData() {
    m_batchTimer->stop();
    m_pending.clear();
    m_stats.reset();
    m_spc.reset();
    m_points.clear();
    m_readings = 0;
    m_indexExtent = {};
    m_timeExtent = {};
    m_timeSorted = true;
}

// Chooses the axis unit from the largest reading.
void TrendWindow::pickYScale() {
    // One unit for the axis and every figure beside it, from the largest reading or limit.
    double biggest = 0;
    if (m_stats.count() > 0) biggest = std::max(std::abs(*m_stats.min()), std::abs(*m_stats.max()));
    const SpcFigures f = figures();
    for (const auto& v : {f.min, f.max, f.limits.lo, f.limits.hi})
        if (v) biggest = std::max(biggest, std::abs(*v));
    m_yScale = trend::yScaleFor(biggest);
    m_yAxis->setTitleText(trend::yUnitFor(m_yScale));
}

trend::XMode TrendWindow::xMode() const {
    return m_xMode == XAxis::Reading ? trend::XMode::Reading : trend::XMode::Time;
}

// Puts the points with x in [x0, x1] on the plot, thinned to the budget; returns their y extent.
trend::Extent TrendWindow::plotRange(double x0, double x1) {
    const bool sorted = m_xMode == XAxis::Reading || m_timeSorted;
    trend::Slice slice = trend::selectRange(m_points, xMode(), sorted, x0, x1, m_yScale);
    const QList<QPointF> shown = trend::thinned(std::move(slice.points), kPlotBudget);
    m_series->replace(shown);
    m_series->setPointsVisible(shown.size() <= kMarkersUpTo);
    return slice.ys;
}

std::pair<double, double> TrendWindow::shownRange() const {
    if (m_indexAxis) return {m_indexAxis->min(), m_indexAxis->max()};
    if (m_timeAxis)
        return {static_cast<double>(m_timeAxis->min().toMSecsSinceEpoch()),
                static_cast<double>(m_timeAxis->max().toMSecsSinceEpoch())};
    return {0, 0};
}

void TrendWindow::flushPending() {
    m_batchTimer->stop();
    if (m_pending.empty()) return;
    if (m_model) {
        const int rows = m_model->rowCount();
        for (const Pending& p : m_pending)
            if (p.row < rows) takeRow(p.row, p.verdict);
    }
    m_pending.clear();
    pickYScale();
    if (follow()) {
        updateAxes();
    } else {
        // the view stays put; new readings show if they fall inside it
        const auto [lo, hi] = shownRange();
        plotRange(lo, hi);
    }
    updateStatsLabels();
    refreshSpc();
    emit plotUpdated();
}

void TrendWindow::rebuild() {
    clearData();
    // A cleared or loaded table starts with everything in view and following: a zoom
    // kept from before would show none of the new readings.
    m_followWidth = 0;
    if (!follow()) {
        const QSignalBlocker quiet(m_followBox);
        m_followBox->setChecked(true);
    }
    if (m_model) {
        const int rows = m_model->rowCount();
        m_points.reserve(static_cast<size_t>(rows));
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
    m_followWidth = 0;
    if (!follow()) {
        const QSignalBlocker quiet(m_followBox);
        m_followBox->setChecked(true);
    }
    pickYScale();
    updateAxes();
    updateStatsLabels();
    emit plotUpdated();
}

void TrendWindow::setXAxisMode(XAxis mode) {
    const bool changed = mode != m_xMode || m_chart->axes(Qt::Horizontal).isEmpty();
    m_xMode = mode;
    if (m_xAxisBox->currentIndex() != (mode == XAxis::Time ? 0 : 1))
        m_xAxisBox->setCurrentIndex(mode == XAxis::Time ? 0 : 1); // comes back here, unchanged
    if (!changed) return;
    for (QAbstractAxis* old : m_chart->axes(Qt::Horizontal)) {
        m_chart->removeAxis(old);
        delete old;
    }
    m_indexAxis = nullptr;
    m_timeAxis = nullptr;
    if (mode == XAxis::Time) {
        m_timeAxis = new QDateTimeAxis(m_chart);
        m_timeAxis->setTitleText(QStringLiteral("Time"));
        m_timeAxis->setFormat(QStringLiteral("hh:mm:ss"));
        m_timeAxis->setTickCount(6);
        m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
        m_series->attachAxis(m_timeAxis);
        m_loSeries->attachAxis(m_timeAxis);
        m_hiSeries->attachAxis(m_timeAxis);
    } else {
        m_indexAxis = new QValueAxis(m_chart);
        m_indexAxis->setTitleText(QStringLiteral("Reading"));
        m_indexAxis->setLabelFormat(QStringLiteral("%.0f"));
        m_chart->addAxis(m_indexAxis, Qt::AlignBottom);
        m_series->attachAxis(m_indexAxis);
        m_loSeries->attachAxis(m_indexAxis);
        m_hiSeries->attachAxis(m_indexAxis);
    }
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
    const trend::Extent& e = m_xMode == XAxis::Reading ? m_indexExtent : m_timeExtent;
    if (e.any && e.hi > e.lo) {
        const auto [lo, hi] = shownRange();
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
    const trend::Extent& xs = m_xMode == XAxis::Reading ? m_indexExtent : m_timeExtent;
    const auto [x0, x1] = trend::xRangeToShow(xs, m_followWidth, m_timeAxis != nullptr,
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
    if (!readings || !trend::yRangeStillFits(m_yAxis->min(), m_yAxis->max(), y0, y1)) {
        const trend::NiceAxis a = trend::niceAxis(y0, y1, 6);
        setAxisRange(*m_yAxis, a.lo, a.hi, trend::niceStep(a.hi - a.lo, 6));
    }
    applyNiceTicks();
    setXRange(x0, x1);
}

void TrendWindow::setXRange(double x0, double x1) {
    if (m_indexAxis) {
        setAxisRange(*m_indexAxis, x0, x1, std::max(1.0, trend::niceStep(x1 - x0, 8)));
    } else if (m_timeAxis) {
        // The ends widened to whole steps of local time, so every tick reads a round time.
        const double step = trend::niceTimeStep(x1 - x0, 6);
        const double offset =
            1000.0 * QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x0)).offsetFromUtc();
        x0 = std::floor((x0 + offset) / step) * step - offset;
        x1 = std::ceil((x1 + offset) / step) * step - offset;
        if (x1 <= x0) x1 = x0 + step;
        m_timeAxis->setTickCount(std::clamp(int(std::llround((x1 - x0) / step)) + 1, 2, 13));
        m_timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x0)),
                             QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x1)));
        const bool days = x1 - x0 > 24.0 * 3600 * 1000;
        m_timeAxis->setFormat(days ? QStringLiteral("MM-dd hh:mm") : QStringLiteral("hh:mm:ss"));
    }
    m_shownX = shownRange();
    updateLimitLines();
}

void TrendWindow::userMovedView() {
    const auto now = shownRange();
    // A click that zoomed nothing leaves Follow alone.
    if (now == m_shownX) return;
    m_shownX = now;
    // the thinned points were chosen for the old range
    plotRange(now.first, now.second);
    applyNiceTicks();
    updateLimitLines();
    if (follow()) setFollow(false);
}

void TrendWindow::updateStatsLabels() {
    const SpcFigures f = figures();
    const EngineeringUnit u = unit();
    m_countLabel->setText(QString::number(f.n));
    m_notNumberLabel->setText(QString::number(f.noValue));
    m_minLabel->setText(formatIn(f.min, u));
    m_maxLabel->setText(formatIn(f.max, u));
    m_meanLabel->setText(formatIn(f.mean, u));
    m_stdDevLabel->setText(formatSpread(f.stdDev, u));
    m_sigmaLabel->setText(formatSpread(f.sigmaWithin, u));
    const bool both = f.limits.lo && f.limits.hi;
    m_cpLabel->setText(capabilityText(f.cp, f.sigmaWithin, both));
    m_cpkLabel->setText(capabilityText(f.cpk, f.sigmaWithin, f.limits.isSet()));
    m_ppLabel->setText(capabilityText(f.pp, f.stdDev, both));
    m_ppkLabel->setText(capabilityText(f.ppk, f.stdDev, f.limits.isSet()));
    m_outsideLabel->setText(f.limits.isSet() ? QStringLiteral("%1 / %2").arg(f.below).arg(f.above)
                                             : QStringLiteral("-"));
    m_passLabel->setText(QString::number(f.pass));
    m_failLabel->setText(QString::number(f.fail));
    m_yieldLabel->setText(percent(f.yield));
}

SpcFigures TrendWindow::figures() const {
    return m_table ? m_table->figures() : m_spc.figures();
}

SpcSnapshot TrendWindow::snapshot() const {
    if (m_table) return spcSnapshot(*m_table);
    SpcSnapshot s;
    s.figures = m_spc.figures();
    s.values.reserve(m_points.size());
    for (const trend::Point& p : m_points)
        s.values.push_back(p.ohms);
    if (s.figures.mean && s.figures.sigmaWithin)
        s.flags = runRuleFlags(s.values, *s.figures.mean, *s.figures.sigmaWithin);
    s.flags.resize(s.values.size());
    for (std::uint8_t f : s.flags)
        for (int r = 0; r < kRunRuleCount; ++r)
            if (f & (1u << r)) ++s.ruleCounts[std::size_t(r)];
    s.mrAbove.assign(s.values.size(), 0);
    for (std::size_t i = 1; s.figures.mrUcl && i < s.values.size(); ++i)
        if (std::abs(s.values[i] - s.values[i - 1]) > *s.figures.mrUcl) {
            s.mrAbove[i] = 1;
            ++s.mrAboveCount;
        }
    for (const trend::Point& p : m_points)
        if (p.msecs) {
            if (!s.firstMsecs) s.firstMsecs = p.msecs;
            s.lastMsecs = p.msecs;
        }
    return s;
}

Limits TrendWindow::limits() const {
    return m_table ? m_table->limits() : m_spc.limits();
}

void TrendWindow::setLimits(const Limits& limits) {
    if (m_table) {
        m_table->setLimits(limits); // comes back through limitsChanged
        return;
    }
    if (limits == m_spc.limits()) return;
    m_spc = SpcAccumulator(limits);
    m_limitsBox->showLimits(limits);
    rebuild();
}

EngineeringUnit TrendWindow::unit() const {
    return {m_yScale, trend::yUnitFor(m_yScale)};
}

// The charts are drawn from a fresh snapshot only while one of them is in view.
void TrendWindow::refreshSpc() {
    if (!m_tabs) return;
    QWidget* shown = m_tabs->currentWidget();
    if (shown != m_histogram && shown != m_imr) return;
    const SpcSnapshot s = snapshot();
    const EngineeringUnit u = unit();
    (shown == m_histogram ? m_histogram : m_imr)->setSnapshot(s, u);
}

void TrendWindow::updateLimitLines() {
    const Limits l = limits();
    const auto [x0, x1] = shownRange();
    for (auto [line, v] : {std::pair{m_loSeries, l.lo}, std::pair{m_hiSeries, l.hi}}) {
        if (!v) {
            line->clear();
            continue;
        }
        const double y = *v * m_yScale;
        line->replace(QList<QPointF>{{x0, y}, {x1, y}});
    }
}

void setAxisRange(QValueAxis& axis, double lo, double hi, double step) {
    if (!(hi > lo) || !(step > 0) || !std::isfinite(lo) || !std::isfinite(hi)) return;
    // Dynamic ticks are laid out at every change: a range much wider than the step in force
    // would be millions of them. A coarser step goes first, a finer one after the range, so
    // no state in between has more ticks than the old or the new.
    axis.setTickType(QValueAxis::TicksDynamic);
    axis.setTickAnchor(0);
    const bool coarser = step > axis.tickInterval();
    if (coarser) axis.setTickInterval(step);
    axis.setRange(lo, hi);
    if (!coarser) axis.setTickInterval(step);
}

// Ticks at round steps, labelled with just the decimals the step needs.
void TrendWindow::applyNiceTicks() {
    const double step = trend::niceStep(m_yAxis->max() - m_yAxis->min(), 6);
    m_yAxis->setTickType(QValueAxis::TicksDynamic);
    m_yAxis->setTickAnchor(0);
    m_yAxis->setTickInterval(step);
    m_yAxis->setLabelFormat(QStringLiteral("%.%1f").arg(trend::decimalsForStep(step)));
    if (m_indexAxis) {
        const double xs = std::max(1.0, trend::niceStep(m_indexAxis->max() - m_indexAxis->min(), 8));
        m_indexAxis->setTickType(QValueAxis::TicksDynamic);
        m_indexAxis->setTickAnchor(0);
        m_indexAxis->setTickInterval(xs);
    }
}

namespace {
constexpr int kFiguresWidth = 320; // the saved image's column of figures
}

// The saved image: title and limits above, the chart shown, the figures beside it.
void TrendWindow::paintPlotImage(QPainter& p, const QSize& size) {
    const SpcSnapshot s = snapshot();
    const EngineeringUnit u = unit();
    p.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    QFont f = font();
    const QFontMetrics fm(f);
    const int line = fm.height() + 2;
    QFont bold = f;
    bold.setBold(true);
    p.setPen(Qt::black);
    p.setFont(bold);
    QString title = QStringLiteral("KM305 ") + m_tabs->tabText(m_tabs->currentIndex());
    if (!m_sourceTitle.isEmpty()) title += QStringLiteral(" – ") + m_sourceTitle;
    if (s.firstMsecs || s.lastMsecs)
        title += QStringLiteral(" – %1 .. %2").arg(timeOf(s.firstMsecs), timeOf(s.lastMsecs));
    p.drawText(QRect(8, 4, size.width() - 16, line), Qt::AlignLeft | Qt::AlignVCenter, title);
    p.setFont(f);
    p.drawText(QRect(8, 4 + line, size.width() - 16, line), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Limits: ") + limitsText(s.figures.limits));
    const int top = 8 + 2 * line;
    const QRect chartArea(0, top, size.width() - kFiguresWidth, size.height() - top);
    QWidget* shown = m_tabs->currentWidget();
    if (shown == m_histogram || shown == m_imr) {
        auto* chart = static_cast<SpcChartWidget*>(shown);
        SpcChartWidget copy(chart->kind());
        copy.setFont(font());
        copy.setSnapshot(s, u);
        copy.paintInto(p, QRectF(chartArea).adjusted(4, 4, -4, -4));
    } else {
        m_view->render(&p, QRectF(chartArea), QRect(QPoint(0, 0), m_view->size()));
    }
    int y = top;
    for (const auto& [label, text] : figureRows(s, u)) {
        p.drawText(QRect(chartArea.right() + 8, y, 165, line), Qt::AlignLeft | Qt::AlignVCenter, label);
        p.drawText(QRect(chartArea.right() + 175, y, kFiguresWidth - 179, line),
                   Qt::AlignLeft | Qt::AlignVCenter, text);
        y += line;
    }
}

bool TrendWindow::savePlot(const QString& path, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != u"png" && suffix != u"svg")
        return fail(QStringLiteral("Unknown image type: %1 (use .png or .svg)").arg(path));
    flushPending();
    refreshSpc();
    const QSize chart = m_tabs->currentWidget()->size().expandedTo(QSize(640, 400));
    const int rows = int(figureRows(SpcSnapshot{}, unit()).size());
    const QSize size(chart.width() + kFiguresWidth,
                     std::max(chart.height(), rows * (fontMetrics().height() + 2)) +
                         3 * (fontMetrics().height() + 2) + 8);
    km::SafeFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    if (suffix == u"png") {
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        paintPlotImage(painter, size);
        painter.end();
        if (!image.save(&file, "PNG"))
            return fail(file.errorString().isEmpty() ? QStringLiteral("Cannot write %1").arg(path)
                                                     : file.errorString());
    } else {
        QSvgGenerator svg;
        svg.setOutputDevice(&file);
        svg.setSize(size);
        svg.setViewBox(QRect(QPoint(0, 0), size));
        svg.setTitle(QStringLiteral("KM305 trend"));
        QPainter painter;
        if (!painter.begin(&svg)) return fail(QStringLiteral("Cannot write %1").arg(path));
        paintPlotImage(painter, size);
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
