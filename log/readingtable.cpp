// SPDX-License-Identifier: GPL-3.0-or-later
#include "readingtable.h"

#include "cp1252.h"
#include "readingvalue.h"
#include "smallcopy.h"

#include <QSize>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace km {

namespace {
// One design entry per column, indexed by the Column enum, so the order of kColumns must follow
// aNO through aSValue.
struct ColumnDesign {
    const char* name;
    const char* title;
    int width;
};
constexpr ColumnDesign kColumns[TReadingTable::ColumnCount] = {{"aNO", "NO", 94},
                                                               {"aTime", "Time", 136},
                                                               {"aMValue", "MainValue", 146},
                                                               {"aMUnit", "MainUnit", 66},
                                                               {"aSValue", "SubValue", 125}};

// The packed row word holds four 5-bit text lengths in bits 0-19 (0..31, room for 20), the
// has-number flag in bit 20, and the arena offset from bit 21 up.
constexpr int kLenBits = 5;
constexpr std::uint64_t kLenMask = (1u << kLenBits) - 1;
constexpr int kHasNumberBit = 4 * kLenBits;
constexpr int kOffsetShift = kHasNumberBit + 1;

bool validColumn(int c) {
    return c >= 0 && c < TReadingTable::ColumnCount;
}
} // namespace

TReadingTable::TReadingTable(QObject* parent) : QAbstractTableModel(parent) {}
TReadingTable::~TReadingTable() = default;

QString TReadingTable::columnName(int column) {
    return validColumn(column) ? QString::fromLatin1(kColumns[column].name) : QString();
}

int TReadingTable::columnIndex(QStringView name) {
    for (int c = 0; c < ColumnCount; ++c)
        if (name.compare(QLatin1StringView(kColumns[c].name), Qt::CaseInsensitive) == 0) return c;
    return -1;
}

ColumnKind TReadingTable::columnKind(int column) {
    return column == aNO ? ColumnKind::Integer : ColumnKind::Text;
}

QString TReadingTable::columnTitle(int column) {
    return validColumn(column) ? QString::fromLatin1(kColumns[column].title) : QString();
}

int TReadingTable::columnWidth(int column) {
    return validColumn(column) ? kColumns[column].width : 0;
}

QStringList TReadingTable::columnTitles() {
    QStringList t;
    for (int c = 0; c < ColumnCount; ++c)
        t << columnTitle(c);
    return t;
}

// Accepts only blanks, then an optional sign, then digits; trailing blanks, a lone sign or empty
// text give nullopt. The check inside the loop stops once v passes 2^31, so v cannot overflow.
// 2^31 itself passes that check, so "-2147483648" is accepted, while "2147483648" fails the range
// test after the sign is applied.
std::optional<qint32> TReadingTable::parseNumber(QByteArrayView text) {
    qsizetype i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    qint64 v = 0;
    for (; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + (ch - '0');
        if (v > qint64(1) << 31) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
    return static_cast<qint32>(v);
}

std::optional<qint32> TReadingTable::number(qsizetype row) const {
    if (row < 0 || row >= m_count) return std::nullopt;
    // The flag, not the stored value, tells a null number from 0, since null rows store 0.
    if (!((m_meta[row] >> kHasNumberBit) & 1)) return std::nullopt;
    return m_numbers[row];
}

// The high bits select the chunk and the low 16 bits select the byte in it: offset 0x10005 is byte
// 5 of chunk 1.
const char* TReadingTable::arenaAt(std::uint64_t offset) const {
    return m_arena[offset >> ArenaBits].get() + (offset & (ArenaChunk - 1));
}

// A row's texts sit back to back in one arena chunk in column order, so a column starts at the
// row's offset plus the lengths of the text columns before it. For example, with aTime 19 bytes
// and aMValue 5 bytes, aMUnit starts at offset+24.
QByteArrayView TReadingTable::textBytes(qsizetype row, int column) const {
    if (row < 0 || row >= m_count || column <= aNO || column >= ColumnCount) return {};
    const std::uint64_t meta = m_meta[row];
    std::uint64_t offset = meta >> kOffsetShift;
    for (int c = 1; c < column; ++c)
        offset += (meta >> ((c - 1) * kLenBits)) & kLenMask;
    const auto len = qsizetype((meta >> ((column - 1) * kLenBits)) & kLenMask);
    // A zero length yields a null view, so no arena pointer is formed for an empty text.
    return len ? QByteArrayView(arenaAt(offset), len) : QByteArrayView();
}

// Walks the lengths once, adding up offsets as it goes, instead of summing again for each column
// as textBytes does.
std::array<QByteArrayView, 4> TReadingTable::rowTexts(qsizetype row) const {
    std::array<QByteArrayView, 4> out;
    if (row < 0 || row >= m_count) return out;
    const std::uint64_t meta = m_meta[row];
    std::uint64_t offset = meta >> kOffsetShift;
    for (int c = 0; c < 4; ++c) {
        const auto len = qsizetype((meta >> (c * kLenBits)) & kLenMask);
        if (len) out[c] = QByteArrayView(arenaAt(offset), len);
        offset += std::uint64_t(len);
    }
    return out;
}

std::optional<double> TReadingTable::ohms(qsizetype row) const {
    if (row < 0 || row >= m_count) return std::nullopt;
    const double v = m_ohms[row];
    // NaN is stored for no value and +infinity for an overload; both report nullopt here, and
    // overload() tells them apart.
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

bool TReadingTable::overload(qsizetype row) const {
    return row >= 0 && row < m_count && std::isinf(m_ohms[row]);
}

Verdict TReadingTable::comparatorVerdict(qsizetype row) const {
    if (row < 0 || row >= m_count) return Verdict::None;
    return static_cast<Verdict>(m_verdicts[row] & 3);
}

Verdict TReadingTable::limitsVerdict(qsizetype row) const {
    if (row < 0 || row >= m_count) return Verdict::None;
    return static_cast<Verdict>((m_verdicts[row] >> 2) & 3);
}

void TReadingTable::setLimits(const Limits& limits) {
    // Equal limits leave the verdicts and figures alone and emit nothing.
    if (limits == m_spc.limits()) return;
    m_spc = SpcAccumulator(limits);
    rejudge();
    emit limitsChanged();
}

// The statistics and the limits' verdicts from the stored values, under m_spc's limits.
void TReadingTable::rejudge() {
    // Rebuilds the statistics by feeding every row in stored order. Each row keeps its comparator
    // bits and gets new limits bits.
    m_spc.reset();
    for (qsizetype row = 0; row < m_count; ++row) {
        const Verdict comparator = comparatorVerdict(row);
        const Verdict byLimits = m_spc.add(ohms(row), comparator, overload(row));
        m_verdicts.at(std::size_t(row)) =
            std::uint8_t(std::uint8_t(comparator) | (std::uint8_t(byLimits) << 2));
    }
}

QString TReadingTable::text(qsizetype row, int column) const {
    if (column == aNO) {
        const auto n = number(row);
        return n ? QString::number(*n) : QString();
    }
    return cp1252::decode(textBytes(row, column));
}

void TReadingTable::append() {
    // Resets every pending field, so an earlier open row that was never posted is lost.
    m_pending = Pending{};
    m_editing = true;
}

void TReadingTable::setNumber(std::optional<qint32> value) {
    // The setters do nothing while no row is open, i.e. before append or after post or cancel.
    if (!m_editing) return;
    m_pending.hasNumber = value.has_value();
    m_pending.number = value.value_or(0);
}

void TReadingTable::setNull(int column) {
    if (!m_editing || !validColumn(column)) return;
    if (column == aNO)
        setNumber(std::nullopt);
    else
        m_pending.length[column - 1] = 0;
}

void TReadingTable::setComparator(Verdict verdict) {
    if (m_editing) m_pending.comparator = verdict;
}

void TReadingTable::setTextBytes(int column, QByteArrayView cp1252) {
    if (!m_editing || column <= aNO || column >= ColumnCount) return;
    // The text is cut to MaxTextLength bytes, which keeps each length within the 5-bit field used
    // by storeRow.
    const auto n = std::min<qsizetype>(cp1252.size(), MaxTextLength);
    if (n) std::memcpy(m_pending.text[column - 1].data(), cp1252.data(), std::size_t(n));
    m_pending.length[column - 1] = static_cast<std::uint8_t>(n);
}

void TReadingTable::setText(int column, QStringView value) {
    QByteArray bytes;
    bytes.reserve(MaxTextLength);
    // Encodes at most MaxTextLength bytes, so setTextBytes never has to cut.
    cp1252::encodeInto(value, bytes, MaxTextLength);
    setTextBytes(column, bytes);
}

bool TReadingTable::setFromBytes(int column, QByteArrayView cp1252) {
    if (!m_editing || !validColumn(column)) return false;
    if (column == aNO) {
        const auto n = parseNumber(cp1252);
        if (!n) return false;
        setNumber(n);
    } else {
        setTextBytes(column, cp1252);
    }
    return true;
}

bool TReadingTable::setFromText(int column, QStringView value) {
    if (column == aNO) {
        // Digits and blanks are ASCII; anything else fails the parse anyway.
        return setFromBytes(column, cp1252::encode(value));
    }
    if (!m_editing || !validColumn(column)) return false;
    setText(column, value);
    return true;
}

bool TReadingTable::setInteger(int column, qint64 value) {
    if (!m_editing || !validColumn(column)) return false;
    if (column != aNO) {
        // A qint64 needs at most 20 characters including the sign, so the decimal text is never
        // cut.
        setTextBytes(column, QByteArray::number(value));
        return true;
    }
    // aNO holds 32 bits; an out-of-range value returns false and leaves the pending number as it
    // was.
    if (value < INT32_MIN || value > INT32_MAX) return false;
    setNumber(static_cast<qint32>(value));
    return true;
}

QString TReadingTable::pendingText(int column) const {
    if (!m_editing || !validColumn(column)) return {};
    if (column == aNO) return m_pending.hasNumber ? QString::number(m_pending.number) : QString();
    return cp1252::decode(QByteArrayView(m_pending.text[column - 1].data(), m_pending.length[column - 1]));
}

void TReadingTable::storePending() {
    // Views over the pending buffers are valid only during this call; storeRow copies them into
    // the arena.
    std::array<QByteArrayView, 4> texts;
    for (int c = 0; c < 4; ++c)
        texts[c] = QByteArrayView(m_pending.text[c].data(), m_pending.length[c]);
    storeRow(m_pending.hasNumber, m_pending.number, texts, m_pending.comparator);
}

void TReadingTable::storeRow(bool hasNumber, qint32 number, const std::array<QByteArrayView, 4>& texts,
                             Verdict comparator) {
    std::array<std::uint8_t, 4> length;
    std::size_t total = 0;
    for (int c = 0; c < 4; ++c) {
        // Lengths are cut again here because appendRow passes caller texts that may be longer than
        // 20.
        length[c] = static_cast<std::uint8_t>(std::min<qsizetype>(texts[c].size(), MaxTextLength));
        total += length[c];
    }
    // A new chunk starts whenever the row's texts would cross the end of the current one, so a
    // row's texts always lie in one chunk. m_arenaFill starts at ArenaChunk, which forces the
    // first row to allocate. A row needs at most 80 bytes.
    if (m_arena.empty() || m_arenaFill + total > ArenaChunk) {
        m_arena.push_back(std::make_unique_for_overwrite<char[]>(ArenaChunk));
        m_arenaFill = 0;
    }
    // Chunk index shifted up by ArenaBits, ORed with the position in the chunk; arenaAt splits
    // them again.
    const std::uint64_t offset = ((m_arena.size() - 1) << ArenaBits) | m_arenaFill;
    char* dst = m_arena.back().get() + m_arenaFill;
    std::uint64_t meta = offset << kOffsetShift;
    for (int c = 0; c < 4; ++c) {
        const auto len = length[c];
        copySmall(dst, texts[c].data(), len);
        dst += len;
        meta |= std::uint64_t(len) << (c * kLenBits);
    }
    if (hasNumber) meta |= std::uint64_t(1) << kHasNumberBit;
    m_arenaFill += total;
    m_numbers.push(hasNumber ? number : 0);
    m_meta.push(meta);
    // The value comes from the stored (cut) texts. When it does not parse and the main text reads
    // as an overload, the row is marked with +infinity and counted as over by m_spc.
    const auto value = ohmsOfBytes(texts[aMValue - 1].first(length[aMValue - 1]),
                                   texts[aMUnit - 1].first(length[aMUnit - 1]));
    const bool over = !value && isOverloadBytes(texts[aMValue - 1].first(length[aMValue - 1]));
    const Verdict byLimits = m_spc.add(value, comparator, over);
    m_ohms.push(value  ? *value
                : over ? std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::quiet_NaN());
    m_verdicts.push(std::uint8_t(std::uint8_t(comparator) | (std::uint8_t(byLimits) << 2)));
}

void TReadingTable::appendRow(std::optional<qint32> number, const std::array<QByteArrayView, 4>& texts,
                              Verdict comparator) {
    // During a bulk, or once rows no longer fit an int model row, the row is stored without
    // announcing it. m_visible then lags m_count until endBulk announces the rows.
    if (m_bulkDepth > 0 || m_count >= INT_MAX) {
        storeRow(number.has_value(), number.value_or(0), texts, comparator);
        ++m_count;
        return;
    }
    // The insert must be announced before the row is stored and m_visible raised, and
    // endInsertRows comes after, so attached views see a consistent count.
    beginInsertRows({}, int(m_count), int(m_count));
    storeRow(number.has_value(), number.value_or(0), texts, comparator);
    m_visible = int(++m_count);
    endInsertRows();
}

void TReadingTable::post() {
    if (!m_editing) return;
    m_editing = false;
    // Same announcing rule as appendRow, for the open row.
    if (m_bulkDepth > 0 || m_count >= INT_MAX) {
        storePending();
        ++m_count;
        return;
    }
    beginInsertRows({}, int(m_count), int(m_count));
    storePending();
    m_visible = int(++m_count);
    endInsertRows();
}

// The pending data stays but is ignored; the next append resets it.
void TReadingTable::cancel() {
    m_editing = false;
}

void TReadingTable::clear() {
    m_editing = false;
    beginResetModel();
    m_numbers.clear();
    m_meta.clear();
    m_arena.clear();
    m_arena.shrink_to_fit();
    // Marks the arena as full, so the next stored row allocates a fresh chunk.
    m_arenaFill = ArenaChunk;
    m_ohms.clear();
    m_verdicts.clear();
    m_spc.reset();
    m_count = 0;
    m_visible = 0;
    endResetModel();
}

// Nothing happens for a self-move or an empty source.
void TReadingTable::takeRows(TReadingTable& from) {
    if (&from == this || from.m_count == 0) return;
    const qsizetype n = from.m_count;
    if (m_count == 0) {
        // Rows are announced only outside a bulk and when the count fits an int; otherwise endBulk
        // announces them later.
        const bool announce = m_bulkDepth == 0 && n <= INT_MAX;
        if (announce) beginInsertRows({}, 0, int(n) - 1);
        from.beginResetModel();
        std::swap(m_numbers, from.m_numbers);
        std::swap(m_meta, from.m_meta);
        std::swap(m_arena, from.m_arena);
        std::swap(m_arenaFill, from.m_arenaFill);
        std::swap(m_count, from.m_count);
        std::swap(m_ohms, from.m_ohms);
        std::swap(m_verdicts, from.m_verdicts);
        // The rows were judged against from's limits; this table's decide.
        if (from.limits() == limits())
            std::swap(m_spc, from.m_spc);
        else
            rejudge();
        // from reports no rows before its reset ends. clear() then drops the empty storage it
        // received in the swap and resets its statistics.
        from.m_visible = 0;
        from.endResetModel();
        from.clear();
        if (announce) {
            m_visible = int(m_count);
            endInsertRows();
        }
        return;
    }
    {
        // A non-empty target copies row by row, each row re-judged under this table's limits, and
        // the Bulk makes views get one insertion at its end.
        Bulk bulk(*this);
        for (qsizetype row = 0; row < n; ++row)
            appendRow(from.number(row), from.rowTexts(row), from.comparatorVerdict(row));
    }
    from.clear();
}

void TReadingTable::beginBulk() {
    ++m_bulkDepth;
}

void TReadingTable::endBulk() {
    // Nested bulks count up, and only the outermost endBulk announces; an endBulk without a
    // matching begin is ignored.
    if (m_bulkDepth == 0 || --m_bulkDepth > 0) return;
    // The rows are stored already; announce them as one insertion. A model row is an int.
    const int last = int(std::min<qsizetype>(m_count, INT_MAX)) - 1;
    // No rows were stored since the last announcement.
    if (last < m_visible) return;
    beginInsertRows({}, m_visible, last);
    m_visible = last + 1;
    endInsertRows();
}

std::size_t TReadingTable::memoryUsage() const {
    // Arena chunks are counted whole, whether or not they are filled.
    return m_numbers.bytes() + m_meta.bytes() + m_ohms.bytes() + m_verdicts.bytes() +
           m_arena.size() * ArenaChunk + m_arena.capacity() * sizeof(void*);
}

int TReadingTable::rowCount(const QModelIndex& parent) const {
    // Views see only the announced rows, not every stored row.
    return parent.isValid() ? 0 : m_visible;
}

int TReadingTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TReadingTable::data(const QModelIndex& index, int role) const {
    // Rows stored but not yet announced are treated as out of range.
    if (!index.isValid() || index.row() >= m_visible || !validColumn(index.column())) return {};
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        if (index.column() == aNO) {
            const auto n = number(index.row());
            return n ? QVariant(*n) : QVariant();
        }
        return text(index.row(), index.column());
    }
    // Numbers line up on the right, as a grid shows integer fields.
    if (role == Qt::TextAlignmentRole)
        return int(index.column() == aNO ? Qt::AlignRight | Qt::AlignVCenter
                                         : Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

QVariant TReadingTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && validColumn(section)) {
        if (role == Qt::DisplayRole) return columnTitle(section);
        // Only the width matters in the hint; the height of 0 leaves it to the view.
        if (role == Qt::SizeHintRole) return QSize(columnWidth(section), 0);
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags TReadingTable::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // No ItemIsEditable flag, so views cannot edit cells; rows change only through the append and
    // post path.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

} // namespace km
