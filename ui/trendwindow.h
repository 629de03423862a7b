#pragma once
// A live plot of the logged main value with running statistics, kept beside the
// main window. It reads any table model whose columns are NO, Time, MainValue,
// MainUnit, SubValue, and takes its appends in batches without rescanning it.

#include "readingvalue.h"
#include "runningstats.h"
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
class QChart;
class QLineSeries;
class QValueAxis;
class QDateTimeAxis;

namespace km {

class TrendChartView;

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

    void setVerdictSource(VerdictSource source) { verdictSource_ = std::move(source); }

    const RunningStats& stats() const { return stats_; }
    int plottedPoints() const;
    bool follow() const;
    void setFollow(bool on);
    XAxis xAxisMode() const { return xMode_; }
    void setXAxisMode(XAxis mode);
    QChart* chart() const { return chart_; }

    // Writes the plot as PNG or SVG, chosen by the file's suffix.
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

    QPointer<QAbstractItemModel> model_;
    VerdictSource verdictSource_;
    RunningStats stats_;
    std::vector<trend::Point> points_;
    std::vector<Pending> pending_;
    double readings_ = 0; // rows taken since the last reset
    trend::Extent indexExtent_, timeExtent_;
    bool timeSorted_ = true; // every point has a time, in order: view ranges found by bisection
    XAxis xMode_ = XAxis::Time;
    double followWidth_ = 0;           // 0: show everything
    double yScale_ = 1;                // plotted = ohms * yScale_: the axis reads in mOhm, Ohm or KOhm
    std::pair<double, double> shownX_; // x range last set here, to tell user moves apart

    QChart* chart_ = nullptr;
    QLineSeries* series_ = nullptr;
    QValueAxis* yAxis_ = nullptr;
    QValueAxis* indexAxis_ = nullptr;
    QDateTimeAxis* timeAxis_ = nullptr;
    TrendChartView* view_ = nullptr;
    QCheckBox* followBox_ = nullptr;
    QComboBox* xAxisBox_ = nullptr;
    QTimer* batchTimer_ = nullptr;
    QLabel* countLabel_ = nullptr;
    QLabel* notNumberLabel_ = nullptr;
    QLabel* minLabel_ = nullptr;
    QLabel* maxLabel_ = nullptr;
    QLabel* meanLabel_ = nullptr;
    QLabel* stdDevLabel_ = nullptr;
    QLabel* passLabel_ = nullptr;
    QLabel* failLabel_ = nullptr;
    QLabel* yieldLabel_ = nullptr;
};

} // namespace km
