// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The reading table cds1: five fixed columns, rows in the order they were added,
// no key, no per-row objects. Integer column aNO, four text columns holding at most
// 20 Windows-1252 characters each. A row is first opened (append), filled, then
// posted (counted and shown) or cancelled (gone without a trace).

#include "readinglimits.h"
#include "spc.h"
#include "verdict.h"

#include <QAbstractTableModel>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace km {

enum class ColumnKind { Integer, Text };

class TReadingTable : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { aNO = 0, aTime, aMValue, aMUnit, aSValue };
    static constexpr int ColumnCount = 5;
    static constexpr int MaxTextLength = 20;

    explicit TReadingTable(QObject* parent = nullptr);
    ~TReadingTable() override;

    // Design of the columns.
    static QString columnName(int column);
    static int columnIndex(QStringView name); // case-insensitive, -1 when unknown
    static ColumnKind columnKind(int column);
    static QString columnTitle(int column); // the grid's title
    static int columnWidth(int column);     // the grid's width in pixels
    static QStringList columnTitles();

    // Text to aNO: optional leading blanks, an optional sign, decimal digits, within 32 bits.
    static std::optional<qint32> parseNumber(QByteArrayView text);

    // Stored rows.
    qsizetype recordCount() const { return m_count; }
    std::optional<qint32> number(qsizetype row) const;
    QByteArrayView textBytes(qsizetype row, int column) const; // text columns only
    QString text(qsizetype row, int column) const;             // aNO as decimal, empty when null
    // The four text columns of a row at once (aTime first), for writers that walk every row.
    std::array<QByteArrayView, 4> rowTexts(qsizetype row) const;
    // Beside the five columns a row keeps its value in ohms (from aMValue and aMUnit; none
    // for "OL", blanks, no unit) and its verdicts: the meter's comparator as given when it
    // was logged, and the limits' verdict (none without limits).
    std::optional<double> ohms(qsizetype row) const;
    bool overload(qsizetype row) const; // "OL": no value, past the range
    Verdict comparatorVerdict(qsizetype row) const;
    Verdict limitsVerdict(qsizetype row) const;
    // Any FAIL fails the row; with limits set, a row they could not judge never passes.
    Verdict verdict(qsizetype row) const {
        return rowVerdict(limits(), comparatorVerdict(row), limitsVerdict(row));
    }

    // The user's limits; setting them judges every stored row again (and emits limitsChanged).
    const Limits& limits() const { return m_spc.limits(); }
    void setLimits(const Limits& limits);
    // Statistics over every stored row, kept as rows come, whoever shows them.
    SpcFigures figures() const { return m_spc.figures(); }

    // The open row. append() discards an open row that was neither posted nor cancelled.
    void append();
    bool isEditing() const { return m_editing; }
    void setNumber(std::optional<qint32> value);
    void setNull(int column);
    void setComparator(Verdict verdict);                  // the meter's PASS/FAIL for the open row
    void setText(int column, QStringView value);          // text columns; cut to 20
    void setTextBytes(int column, QByteArrayView cp1252); // text columns; cut to 20
    // Converts to the column's kind; false (value unchanged) when aNO gets something not a number.
    bool setFromText(int column, QStringView value);
    bool setFromBytes(int column, QByteArrayView cp1252);
    bool setInteger(int column, qint64 value); // text columns get the decimal text; aNO checks range
    QString pendingText(int column) const;
    void post();
    void cancel();
    // One whole row stored at once (texts cut to 20), as append, the setters and post would;
    // an open row stays open.
    void appendRow(std::optional<qint32> number, const std::array<QByteArrayView, 4>& texts,
                   Verdict comparator = Verdict::None);

    // Empty: rows gone, columns kept.
    void clear();

    // Moves every stored row of from after this table's rows, leaving from empty. When this
    // table holds none, from's storage is taken whole, without copying.
    void takeRows(TReadingTable& from);

    // Between begin and end, posts collect into one rowsInserted (bulk loads with a view attached).
    void beginBulk();
    void endBulk();
    class Bulk {
    public:
        explicit Bulk(TReadingTable& t) : m_t(t) { m_t.beginBulk(); }
        ~Bulk() { m_t.endBulk(); }
        Bulk(const Bulk&) = delete;
        Bulk& operator=(const Bulk&) = delete;

    private:
        TReadingTable& m_t;
    };

    // Bytes held by the stored rows (payload and bookkeeping, capacity included).
    std::size_t memoryUsage() const;

    // QAbstractItemModel
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    // New limits: every row's limits verdict and the figures may have changed.
    void limitsChanged();

private:
    // Fixed-size chunks: appends never move stored data, so their cost stays flat.
    template <typename T, int Bits> class Chunked {
    public:
        static constexpr std::size_t Size = std::size_t(1) << Bits;
        void push(T v) {
            if ((m_size & (Size - 1)) == 0 && m_size / Size == m_chunks.size())
                m_chunks.push_back(std::make_unique_for_overwrite<T[]>(Size));
            m_chunks[m_size >> Bits][m_size & (Size - 1)] = v;
            ++m_size;
        }
        const T& operator[](std::size_t i) const { return m_chunks[i >> Bits][i & (Size - 1)]; }
        T& at(std::size_t i) { return m_chunks[i >> Bits][i & (Size - 1)]; }
        void clear() {
            m_chunks.clear();
            m_chunks.shrink_to_fit();
            m_size = 0;
        }
        std::size_t bytes() const {
            return m_chunks.size() * Size * sizeof(T) + m_chunks.capacity() * sizeof(void*);
        }

    private:
        std::vector<std::unique_ptr<T[]>> m_chunks;
        std::size_t m_size = 0;
    };

    static constexpr int ArenaBits = 16;
    static constexpr std::size_t ArenaChunk = std::size_t(1) << ArenaBits;

    void storePending();
    void storeRow(bool hasNumber, qint32 number, const std::array<QByteArrayView, 4>& texts,
                  Verdict comparator);
    void rejudge();
    const char* arenaAt(std::uint64_t offset) const;

    // Per row: the number and one packed word (text offset, four 5-bit lengths, has-number bit).
    Chunked<qint32, 12> m_numbers;
    Chunked<std::uint64_t, 12> m_meta;
    std::vector<std::unique_ptr<char[]>> m_arena;
    std::size_t m_arenaFill = ArenaChunk; // in the last chunk; full before the first
    qsizetype m_count = 0;
    // Per row: ohms (NaN for none, +infinity for an overload) and the verdicts (comparator in bits 0-1,
    // limits in 2-3).
    Chunked<double, 12> m_ohms;
    Chunked<std::uint8_t, 12> m_verdicts;
    SpcAccumulator m_spc;

    struct Pending {
        bool hasNumber = false;
        qint32 number = 0;
        std::array<std::array<char, MaxTextLength>, 4> text{};
        std::array<std::uint8_t, 4> length{};
        Verdict comparator = Verdict::None;
    } m_pending;
    bool m_editing = false;

    int m_visible = 0; // rows announced to views
    int m_bulkDepth = 0;
};

} // namespace km
