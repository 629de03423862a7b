// SPDX-License-Identifier: GPL-3.0-or-later
#include "loggrid.h"

#include "readingtable.h"
#include "verdictcolumn.h"

#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>

#include <algorithm>
#include <numeric>

namespace km {

TLogGrid::TLogGrid(QWidget* parent) : QTableView(parent) {
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int width) {
        if (m_sizing || column < 0 || size_t(column) >= m_base.size()) return;
        m_base[size_t(column)] = std::max(1, width - m_extra[size_t(column)]);
    });
    QScrollBar* rows = verticalScrollBar();
    connect(rows, &QScrollBar::valueChanged, this, [this, rows](int value) {
        if (!m_following) m_follows = value >= rows->maximum();
    });
    // Every row in view (a cleared table, a few rows): the newest is in view too.
    connect(rows, &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (maximum == 0) m_follows = true;
    });
}

// A table that is only appended to keeps what it shows: the view's layout after an append
// repaints the rows that came, not the whole table; a scroll to them moves the pixels on
// screen and paints the strip it uncovers. Anything else the model does is laid out and
// painted in full, as a plain view does.
void TLogGrid::setModel(QAbstractItemModel* model) {
    if (model == this->model()) return; // as the base does: nothing to connect again
    if (QAbstractItemModel* old = this->model()) disconnect(old, nullptr, this, nullptr);
    QTableView::setModel(model);
    m_appended = -1;
    if (!model) return;
    auto full = [this] { m_appended = -1; };
    connect(model, &QAbstractItemModel::modelReset, this, full);
    connect(model, &QAbstractItemModel::layoutChanged, this, full);
    connect(model, &QAbstractItemModel::rowsRemoved, this, full);
    connect(model, &QAbstractItemModel::rowsMoved, this, full);
    connect(model, &QAbstractItemModel::columnsInserted, this, full);
    connect(model, &QAbstractItemModel::columnsRemoved, this, full);
    connect(model, &QAbstractItemModel::columnsMoved, this, full);
    // Connected after the view's own slots: the append is known once they have run.
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) {
                QAbstractItemModel* m = this->model();
                const bool atEnd = !parent.isValid() && last == m->rowCount() - 1;
                // The first append since the last layout marks where the new rows start.
                if (!atEnd)
                    m_appended = -1;
                else if (m_appended == -2)
                    m_appended = first;
            });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { m_follows = true; });
    connect(model, &QAbstractItemModel::columnsInserted, this,
            [this](const QModelIndex&, int first, int last) { placeAddedColumns(first, last); });
}

// The verdict column comes with the limits: as wide as its words, beside the reading it
// judges, so the designed window shows it without scrolling (the sub value gives way).
void TLogGrid::placeAddedColumns(int first, int last) {
    const int column = TVerdictColumn::column();
    if (column < first || column > last) return;
    setColumnWidth(column, fontMetrics().horizontalAdvance(QStringLiteral("no value")) + 16);
    QHeaderView* header = horizontalHeader();
    const int unitAt = header->visualIndex(TReadingTable::aMUnit);
    if (unitAt >= 0) header->moveSection(header->visualIndex(column), unitAt + 1);
}

void TLogGrid::doItemsLayout() {
    const int first = m_appended;
    m_appended = -2;
    // A viewport resized since the last layout (a scroll bar came or went) moves every row.
    const bool resized = viewport()->size() != m_laidOutSize;
    if (first < 0 || resized || !isVisible()) {
        QTableView::doItemsLayout();
        m_laidOutSize = viewport()->size();
        return;
    }
    // The base layout ends in a repaint of the whole viewport; only the new rows need one,
    // unless the layout also resized or moved what is shown (a scroll bar came or went, the
    // last rows were aligned to the bottom again).
    QWidget* port = viewport();
    const QSize size = port->size();
    const int x = horizontalOffset(), y = verticalOffset();
    const bool wasDisabled = port->testAttribute(Qt::WA_UpdatesDisabled);
    port->setAttribute(Qt::WA_UpdatesDisabled, true);
    QTableView::doItemsLayout();
    port->setAttribute(Qt::WA_UpdatesDisabled, wasDisabled);
    m_laidOutSize = port->size();
    if (port->size() != size || horizontalOffset() != x || verticalOffset() != y) {
        port->update();
        return;
    }
    const int last = model()->rowCount() - 1;
    const int top = rowViewportPosition(first);
    const int bottom = rowViewportPosition(last) + rowHeight(last);
    if (top < port->height() && bottom > 0) port->update(0, top, port->width(), bottom - top);
}

void TLogGrid::reset() {
    m_appended = -1;
    QTableView::reset();
}

bool TLogGrid::event(QEvent* e) {
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange ||
        e->type() == QEvent::LayoutDirectionChange)
        m_appended = -1;
    return QTableView::event(e);
}

void TLogGrid::setDesignedWidths(const std::vector<int>& widths, int designedWidth) {
    m_base = widths;
    m_extra.assign(widths.size(), 0);
    m_designedWidth = designedWidth;
    setColumnWidths(m_base);
}

void TLogGrid::setColumnWidths(const std::vector<int>& widths) {
    m_sizing = true;
    for (size_t c = 0; c < widths.size(); ++c)
        setColumnWidth(int(c), widths[c]);
    m_sizing = false;
}

void TLogGrid::stretchColumns() {
    if (m_base.empty()) return;
    const int extra = std::max(0, width() - m_designedWidth);
    const int total = std::accumulate(m_base.begin(), m_base.end(), 0);
    int given = 0;
    for (size_t c = 0; c < m_base.size(); ++c) {
        m_extra[c] = total > 0 ? int(qint64(extra) * m_base[c] / total) : 0;
        given += m_extra[c];
    }
    // The rounding's few pixels go to the column shown last.
    const int last = horizontalHeader()->logicalIndex(int(m_base.size()) - 1);
    if (last >= 0) m_extra[size_t(last)] += extra - given;
    std::vector<int> widths(m_base.size());
    for (size_t c = 0; c < widths.size(); ++c)
        widths[c] = m_base[c] + m_extra[c];
    setColumnWidths(widths);
}

void TLogGrid::followRow(qsizetype row) {
    const QModelIndex index = model() ? model()->index(int(row), 0) : QModelIndex();
    if (!index.isValid()) return;
    m_following = true;
    setCurrentIndex(index);
    scrollTo(index);
    m_following = false;
    m_follows = true;
}

void TLogGrid::rowLogged(qsizetype row) {
    if (m_follows) followRow(row);
}

void FitGridRows(QTableView* grid, int gridHeight) {
    grid->ensurePolished();
    const int natural = grid->fontMetrics().height() + 8;
    const int rowsArea = gridHeight - 2 * grid->frameWidth() - natural;
    const int rows = std::max(1, rowsArea / natural);
    const int rowHeight = std::max(1, rowsArea / rows);
    QHeaderView* v = grid->verticalHeader();
    v->setMinimumSectionSize(std::min(v->minimumSectionSize(), rowHeight));
    v->setDefaultSectionSize(rowHeight);
    // What is left over goes to the title row, so no strip of a row stays at the bottom.
    grid->horizontalHeader()->setFixedHeight(natural + std::max(0, rowsArea - rows * rowHeight));
}

} // namespace km
