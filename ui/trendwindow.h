// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A live plot of the reading table's main value, kept beside the main window. Its points
// come from a TrendSeries (appends in batches, never a rescan); beside the trend: the
// table's limits, its figures (every row since the table began, whether or not this window
// was open), the histogram and the I-MR chart.

#include "readinglimits.h"
#include "spcsummary.h"
#include "trendaxes.h"
#include "trendchart.h"
#include "trendmath.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <utility>

class QCheckBox;
class QComboBox;
class QChart;
class QValueAxis;
class QTabWidget;

namespace km {

class LimitsBox;
class RunningStats;
class SpcChartWidget;
class TReadingTable;
class TrendChartView;
class TrendFigures;
class TrendSeries;

class TrendWindow : public QWidget {
    Q_OBJECT
public:
    enum class XAxis { Time, Reading };

    // Beyond this many points in view, each run of points is drawn as its lowest
    // and highest reading, so the cost of drawing is bounded however long the log gets.
    static constexpr int kPlotBudget = TrendChart::kPlotBudget;

    explicit TrendWindow(TReadingTable* table, QWidget* parent = nullptr);
    ~TrendWindow() override;

    // The plot's own rows since it opened or was reset, with the comparator verdicts they keep.
    const RunningStats& stats() const;
    // The figures shown: the reading table's, over every row since the table began.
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
    QValueAxis* valueAxis() const;
    int plottedPoints() const;
    bool follow() const;
    void setFollow(bool on);
    XAxis xAxisMode() const { return m_xMode; }
    void setXAxisMode(XAxis mode);
    QChart* chart() const;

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
    void appended();
    void startOver();
    void buildTabs();
    void pickYScale();
    trend::Extent plotRange(double x0, double x1);
    void updateAxes();
    void showFigures();
    void userMovedView();
    void saveDialog();
    void refreshSpc();

    QPointer<TReadingTable> m_table;
    TrendSeries* m_series;
    QString m_sourceTitle;
    XAxis m_xMode = XAxis::Time;
    double m_followWidth = 0;           // 0: show everything
    double m_yScale = 1;                // plotted = ohms * m_yScale: the axis reads in mOhm, Ohm or KOhm
    std::pair<double, double> m_shownX; // x range last set here, to tell user moves apart

    std::unique_ptr<TrendChart> m_plot;
    TrendChartView* m_view = nullptr;
    QCheckBox* m_followBox = nullptr;
    QComboBox* m_xAxisBox = nullptr;
    TrendFigures* m_figures = nullptr;
    QTabWidget* m_tabs = nullptr;
    SpcChartWidget* m_histogram = nullptr;
    SpcChartWidget* m_imr = nullptr;
    LimitsBox* m_limitsBox = nullptr;
};

} // namespace km
