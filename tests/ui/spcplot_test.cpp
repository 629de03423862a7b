// SPDX-License-Identifier: GPL-3.0-or-later
// The I-MR chart as paintImr draws it, read back from a paint engine that keeps every call: the
// runs of values and moving ranges (a gap where rows have no value), the centre, control and user's
// lines with their labels apart, the points that break a rule marked, and the notes.
#include "spcplot.h"

#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace km;

namespace {

const QColor kData(0x1f, 0x5f, 0xbf);
const QColor kLimit(0xd0, 0x20, 0x20);
const QColor kCentre(0x20, 0x90, 0x40);

struct Text {
    QString text;
    QPointF at;
    QColor pen;
};
struct Line {
    QPointF a, b;
    QColor pen;
};

class RecordingEngine : public QPaintEngine {
public:
    RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    Type type() const override { return QPaintEngine::User; }
    void updateState(const QPaintEngineState& state) override {
        if (state.state() & DirtyPen) pen = state.pen();
        if (state.state() & DirtyBrush) brush = state.brush();
    }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override {
        if (mode == PolylineMode && pen.color() == kData) polylines.emplace_back(points, points + count);
    }
    void drawLines(const QLineF* lines, int count) override {
        for (int i = 0; i < count; ++i)
            this->lines.push_back({lines[i].p1(), lines[i].p2(), pen.color()});
    }
    void drawEllipse(const QRectF& r) override {
        if (pen.style() == Qt::NoPen && brush.color() == kLimit) marks.push_back(r.center());
    }
    void drawTextItem(const QPointF& p, const QTextItem& item) override {
        texts.push_back({item.text(), p, pen.color()});
    }

    QPen pen;
    QBrush brush;
    std::vector<std::vector<QPointF>> polylines;
    std::vector<Line> lines;
    std::vector<QPointF> marks;
    std::vector<Text> texts;
};

class RecordingDevice : public QPaintDevice {
public:
    QPaintEngine* paintEngine() const override { return &engine; }
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
        case PdmWidth:
            return 800;
        case PdmHeight:
            return 600;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        default:
            return 0;
        }
    }
    mutable RecordingEngine engine;
};

QFont chartFont() {
    QFont f;
    f.setPixelSize(12);
    return f;
}

// The chart of the snapshot, as painted into 800 x 600 (mOhm).
std::unique_ptr<RecordingDevice> paint(const SpcSnapshot& s) {
    auto device = std::make_unique<RecordingDevice>();
    QPainter p(device.get());
    spcplot::paintImr(p, QRectF(0, 0, 800, 600), s, EngineeringUnit{1000, QStringLiteral("mOhm")},
                      chartFont());
    return device;
}

// Ten values around 100 mOhm in rows 0..9, with control lines inside their range.
SpcSnapshot tenValues() {
    SpcSnapshot s;
    for (int i = 0; i < 10; ++i) {
        s.values.push_back(0.1 + 0.0004 * ((i * 7) % 5 - 2));
        s.valueRows.push_back(i);
    }
    s.rows = 10;
    s.flags.assign(10, 0);
    s.mrAbove.assign(10, 0);
    SpcFigures& f = s.figures;
    f.n = 10;
    f.min = *std::min_element(s.values.begin(), s.values.end());
    f.max = *std::max_element(s.values.begin(), s.values.end());
    f.mean = 0.1;
    f.iLcl = 0.0993;
    f.iUcl = 0.1007;
    f.mrBar = 0.0004;
    f.mrUcl = 0.0013;
    f.sigmaWithin = 0.0003;
    return s;
}

// The individuals chart's y for a value, from two points of the values' line.
struct ValueAxis {
    double v0 = 0, y0 = 0, pxPerOhm = 0; // up is positive
    double y(double v) const { return y0 - (v - v0) * pxPerOhm; }
};
ValueAxis valueAxis(const SpcSnapshot& s, const RecordingEngine& e) {
    const auto& values = e.polylines.at(0);
    std::size_t b = 1;
    while (s.values[b] == s.values[0])
        ++b;
    return {s.values[0], values[0].y(), (values[0].y() - values[b].y()) / (s.values[b] - s.values[0])};
}

const Text* label(const RecordingEngine& e, const QString& text, int nth = 0) {
    for (const Text& t : e.texts)
        if (t.text == text && nth-- == 0) return &t;
    return nullptr;
}

TEST(ImrChart, ValuesAndMovingRangesAsRunsWithTheirMarks) {
    SpcSnapshot s = tenValues();
    s.flags[3] = s.flags[7] = 1;
    s.mrAbove[5] = 1;
    const auto d = paint(s);
    const RecordingEngine& e = d->engine;
    ASSERT_EQ(e.polylines.size(), 2u);
    const auto& values = e.polylines[0];
    const auto& ranges = e.polylines[1];
    ASSERT_EQ(values.size(), 10u);
    ASSERT_EQ(ranges.size(), 9u);
    // Rows evenly apart; a higher value higher up; the moving range below its chart's values.
    for (std::size_t i = 1; i < values.size(); ++i) {
        EXPECT_NEAR(values[i].x() - values[i - 1].x(), values[1].x() - values[0].x(), 1e-6);
        EXPECT_EQ(values[i].y() < values[i - 1].y(), s.values[i] > s.values[i - 1]) << i;
    }
    EXPECT_GT(ranges[0].y(), values[0].y());
    // Each moving range at the row of the value that ends it.
    for (std::size_t i = 0; i < ranges.size(); ++i)
        EXPECT_NEAR(ranges[i].x(), values[i + 1].x(), 1e-6);
    ASSERT_EQ(e.marks.size(), 3u);
    EXPECT_EQ(e.marks[0], values[3]);
    EXPECT_EQ(e.marks[1], values[7]);
    EXPECT_EQ(e.marks[2], ranges[4]);
    for (const char* text : {"Individuals (mOhm)", "Moving range (mOhm)", "X\u0304", "LCL", "MR\u0304"})
        EXPECT_TRUE(label(e, QString::fromUtf8(text))) << text;
    EXPECT_TRUE(label(e, QStringLiteral("UCL"), 1)); // one on each chart
    EXPECT_FALSE(label(e, QStringLiteral("LO")));
}

TEST(ImrChart, TheCentreLineStandsAtTheMean) {
    const SpcSnapshot s = tenValues();
    const auto d = paint(s);
    const double meanY = valueAxis(s, d->engine).y(*s.figures.mean);
    const auto centre = std::find_if(d->engine.lines.begin(), d->engine.lines.end(),
                                     [](const Line& l) { return l.pen == kCentre && l.a.y() == l.b.y(); });
    ASSERT_NE(centre, d->engine.lines.end());
    EXPECT_NEAR(centre->a.y(), meanY, 0.01);
}

TEST(ImrChart, RowsWithoutAValueLeaveGaps) {
    SpcSnapshot s = tenValues();
    for (std::size_t i = 4; i < s.valueRows.size(); ++i)
        s.valueRows[i] += 3; // rows 4, 5 and 6 have no value
    s.rows = 13;
    const auto d = paint(s);
    const auto& lines = d->engine.polylines;
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].size(), 4u);
    EXPECT_EQ(lines[1].size(), 6u);
    const double step = lines[0][1].x() - lines[0][0].x();
    EXPECT_NEAR(lines[1][0].x() - lines[0][3].x(), 4 * step, 1e-6);
    EXPECT_EQ(lines[2].size(), 3u); // ranges ending at values 1, 2, 3
    EXPECT_EQ(lines[3].size(), 6u); // the range across the gap ends a new run
}

TEST(ImrChart, Notes) {
    const struct {
        bool tooCoarse;
        double sigma;
        const char* note;
    } cases[] = {{true, 0.0003, "Readings too coarse for control limits: marks not meaningful"},
                 {false, 0, "sigma 0: no control limits"}};
    for (const auto& c : cases) {
        SpcSnapshot s = tenValues();
        s.tooCoarse = c.tooCoarse;
        s.figures.sigmaWithin = c.sigma;
        const auto d = paint(s);
        const Text* note = label(d->engine, QString::fromUtf8(c.note));
        ASSERT_TRUE(note) << c.note;
        EXPECT_EQ(note->pen, kLimit);
    }
    SpcSnapshot one = tenValues();
    one.values.resize(1);
    const auto d = paint(one);
    EXPECT_TRUE(label(d->engine, QStringLiteral("needs two readings with a value")));
    EXPECT_TRUE(d->engine.polylines.empty());
}

// Lines so close that each label is pushed into the other's way: every label still gets a place of
// its own, and the painting ends.
TEST(ImrChart, LabelsOfCloseLinesFindFreePlaces) {
    SpcSnapshot s = tenValues();
    const double pxPerOhm = valueAxis(s, paint(s)->engine).pxPerOhm;
    const double h = QFontMetricsF(chartFont()).height();
    // X̄ at the mean, UCL 1.4 labels above it, LO between: pushed up by X̄, then down by UCL, ...
    s.figures.iUcl = *s.figures.mean + 1.4 * h / pxPerOhm;
    s.figures.limits.lo = *s.figures.mean + 0.7 * h / pxPerOhm;
    ASSERT_LT(*s.figures.iUcl, *s.figures.max); // the axis stays as it was
    const auto d = paint(s);
    std::vector<double> ys;
    for (const char* text : {"X\u0304", "UCL", "LCL", "LO"}) {
        const Text* t = label(d->engine, QString::fromUtf8(text));
        ASSERT_TRUE(t) << text;
        ys.push_back(t->at.y());
    }
    for (std::size_t i = 0; i < ys.size(); ++i)
        for (std::size_t j = i + 1; j < ys.size(); ++j)
            EXPECT_GE(std::abs(ys[i] - ys[j]), 0.9 * h - 1e-6) << i << " " << j;
}

} // namespace
