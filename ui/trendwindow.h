// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A live plot of the logged main value with running statistics, kept beside the
// main window. It reads any table model whose columns are NO, Time, MainValue,
// MainUnit, SubValue, and takes its appends in batches without rescanning it.
// Beside the trend: the user's limits, the histogram and the I-MR chart. Over the
// program's reading table the figures are the table's own, kept from its first row
// whether or not this window was open, and the limits are the table's.

#include "readinglimits.h"
#include "readingvalue.h"
#include "runningstats.h"
#include "spcsummary.h"
#include "trendmath.h"

#include <QDateTime>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QAbstractItemModel;
class QCheckBox;
class QComboBox;
class QLabel;
class QLayout;
class QTimer;
class QPainter;
class QChart;
class QLineSeries;
class QValueAxis;
class QDateTimeAxis;
class QTabWidget;

namespace km {

class LimitsBox;
class SpcChartWidget;
class TReadingTable;
class TrendChartView;

// Sets a value axis's range and its dynamic tick step in the order that never lays out more
// ticks than the old or the new range and step make (nothing for an empty or endless range).
void setAxisRange(QValueAxis& axis, double lo, double hi, double step);

class TrendWindow : public QWidget {
    Q_OBJECT
public:
    enum Column { ColNo = 0, ColTime = 1, ColMainValue = 2, ColMainUnit = 3, ColSubValue = 4 };
    enum class XAxis { Time, Reading };

    // Called once for each row as the model inserts it (synchronously, inside
    // rowsInserted), never for rows that were there before. A logged row does not
    // store the comparator's verdict, so the one appending rows supplies it.
    using VerdictSource = std::function<Verdict(int row)>;

    // Beyond this many points in view, each run of points is drawn as its lowest
    // and highest reading, so the cost of drawing is bounded however long the log gets.
    static constexpr int kPlotBudget = 2000;

    explicit TrendWindow(QAbstractItemModel* model, QWidget* parent = nullptr);
    ~TrendWindow() override;

    void setVerdictSource(VerdictSource source) { m_verdictSource = std::move(source); }

    // Counted by the window since it opened or was reset (the plot's own readings).
    const RunningStats& stats() const { return m_stats; }
    // The figures shown: the reading table's (every row since the table began) or,
    // over another model, those of the rows this window took.
    SpcFigures figures() const;
    SpcSnapshot snapshot() const;
    Limits limits() const;
    void setLimits(const Limits& limits);
    // "KM305 SIM0001 on /dev/hidraw3": who logged, for a saved plot's title.
    void setSourceTitle(const QString& title) { m_sourceTitle = title; }
    // The unit the axis and the figures read in.
    EngineeringUnit unit() const;
    SpcChartWidget* histogram() const { return m_histogram; }
    SpcChartWidget* imrChart() const { return m_imr; }
    QTabWidget* tabs() const { return m_tabs; }
    QValueAxis* valueAxis() const { return m_yAxis; }
    int plottedPoints() const;
    bool follow() const;
    void setFollow(bool on);
    XAxis xAxisMode() const { return m_xMode; }
    void setXAxisMode(XAxis mode);
    QChart* chart() const { return m_chart; }

    // Writes the plot as PNG or SVG, chosen by the file's suffix: a title (source, time
    // span), the chart shown (trend, histogram or I-MR), the limits and the figures.
    bool savePlot(const QString& path, QString* error = nullptr);

public slots:
    // Forgets what was shown and counted; the next appended row starts afresh.
    // When the table changes otherwise than by appends (cleared, loaded), the
    // window shows the whole table again.
    void reset();
    // Shows every plotted point.
    void fitAll();
    // Applies appended rows now instead of at the next batch.
    void flushPending();

signals:
    // After appended rows reached the plot and the statistics.
    void plotUpdated();

private:
    struct Pending {
        int row;
        Verdict verdict;
    };

    void onRowsInserted(const QModelIndex& parent, int first, int last);
    void rebuild();
    void clearData();
    void takeRow(int row, Verdict verdict);
    void buildChart();
    QLayout* buildSidePanel();
    void watchModel();
    void pickYScale();
    trend::XMode xMode() const;
    trend::Extent plotRange(double x0, double x1);
    std::pair<double, double> shownRange() const;
    void updateAxes();
    void setXRange(double x0, double x1);
    void updateStatsLabels();
    void userMovedView();
    void saveDialog();
    void paintPlotImage(QPainter& p, const QSize& size);
    void refreshSpc();
    void updateLimitLines();
    void applyNiceTicks();

    QPointer<QAbstractItemModel> m_model;
    QPointer<TReadingTable> m_table; // the model, when it is the program's reading table
    SpcAccumulator m_spc;            // over another model: the rows taken here
    QString m_sourceTitle;
    VerdictSource m_verdictSource;
    RunningStats m_stats;
    std::vector<trend::Point> m_points;
    std::vector<Pending> m_pending;
    double m_readings = 0; // rows taken since the last reset
    trend::Extent m_indexExtent, m_timeExtent;
    bool m_timeSorted = true; // every point has a time, in order: view ranges found by bisection
    XAxis m_xMode = XAxis::Time;
    double m_followWidth = 0;           // 0: show everything
    double m_yScale = 1;                // plotted = ohms * m_yScale: the axis reads in mOhm, Ohm or KOhm
    std::pair<double, double> m_shownX; // x range last set here, to tell user moves apart

    QChart* m_chart = nullptr;
    QLineSeries* m_series = nullptr;
    QValueAxis* m_yAxis = nullptr;
    QValueAxis* m_indexAxis = nullptr;
    QDateTimeAxis* m_timeAxis = nullptr;
    TrendChartView* m_view = nullptr;
    QCheckBox* m_followBox = nullptr;
    QComboBox* m_xAxisBox = nullptr;
    QTimer* m_batchTimer = nullptr;
    QLabel* m_countLabel = nullptr;
    QLabel* m_notNumberLabel = nullptr;
    QLabel* m_minLabel = nullptr;
    QLabel* m_maxLabel = nullptr;
    QLabel* m_meanLabel = nullptr;
    QLabel* m_stdDevLabel = nullptr;
    QLabel* m_passLabel = nullptr;
    QLabel* m_failLabel = nullptr;
    QLabel* m_yieldLabel = nullptr;
    QLabel* m_sigmaLabel = nullptr;
    QLabel* m_cpLabel = nullptr;
    QLabel* m_cpkLabel = nullptr;
    QLabel* m_ppLabel = nullptr;
    QLabel* m_ppkLabel = nullptr;
    QLabel* m_outsideLabel = nullptr;
    QLineSeries* m_loSeries = nullptr;
    QLineSeries* m_hiSeries = nullptr;
    QTabWidget* m_tabs = nullptr;
    SpcChartWidget* m_histogram = nullptr;
    SpcChartWidget* m_imr = nullptr;
    LimitsBox* m_limitsBox = nullptr;
};

} // namespace km
