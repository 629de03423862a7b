// SPDX-License-Identifier: GPL-3.0-or-later
#include "errorqueue.h"

#include "parser.h"

namespace km::scpi {

// Gives SCPI's text for each code in ErrorCode; any other code, even one inside an error range,
// gets an empty string, so entry() then quotes an empty or detail-only text.
const char* errorText(int code) {
    switch (code) {
    case kNoError:
        return "No error";
    case kCommandError:
        return "Command error";
    case kSyntaxError:
        return "Syntax error";
    case kDataTypeError:
        return "Data type error";
    case kParameterNotAllowed:
        return "Parameter not allowed";
    case kMissingParameter:
        return "Missing parameter";
    case kUndefinedHeader:
        return "Undefined header";
    case kInvalidCharacterInNumber:
        return "Invalid character in number";
    case kExponentTooLarge:
        return "Exponent too large";
    case kTooManyDigits:
        return "Too many digits";
    case kInvalidSuffix:
        return "Invalid suffix";
    case kSuffixTooLong:
        return "Suffix too long";
    case kSuffixNotAllowed:
        return "Suffix not allowed";
    case kSettingsConflict:
        return "Settings conflict";
    case kDataOutOfRange:
        return "Data out of range";
    case kInitIgnored:
        return "Init ignored";
    case kIllegalParameterValue:
        return "Illegal parameter value";
    case kDataStale:
        return "Data corrupt or stale";
    case kHardwareMissing:
        return "Hardware missing";
    case kQueueOverflow:
        return "Queue overflow";
    case kInputBufferOverrun:
        return "Input buffer overrun";
    case kQueryInterrupted:
        return "Query INTERRUPTED";
    default:
        return "";
    }
}

// Picks the bit by the code's hundreds range: -222 lies in (-300, -200] and gives 0x10, -102 gives
// 0x20. Zero, positive codes and codes at -500 or below set no bit.
int eventBitOf(int code) {
    if (code <= -100 && code > -200) return 0x20;
    if (code <= -200 && code > -300) return 0x10;
    if (code <= -300 && code > -400) return 0x08;
    if (code <= -400 && code > -500) return 0x04;
    return 0;
}

namespace {

// Builds one queue entry as `code,"text"`, with the detail after ';'. A code with no text but a
// detail gives a text that starts with ';'.
QByteArray entry(int code, const QByteArray& detail) {
    QByteArray text(errorText(code));
    if (!detail.isEmpty()) text += ';' + detail;
    return QByteArray::number(code) + ',' + quoted(text);
}

} // namespace

// With the default capacity 16, the first 15 pushes store their own codes and the 16th stores the
// overflow entry. Any later push is dropped, so the overflow appears once and the queue never
// passes its capacity. The constructor's minimum of 2 always leaves room for one real entry before
// the overflow.
void ErrorQueue::push(int code, const QByteArray& detail) {
    if (int(m_entries.size()) < m_capacity - 1) {
        m_entries.push_back(entry(code, detail));
    } else if (int(m_entries.size()) == m_capacity - 1) {
        // The last place is kept for the overflow itself.
        m_entries.push_back(entry(kQueueOverflow, {}));
    }
}

// Moves the front entry out before popping it; an empty queue answers with code 0 and its text,
// and does not change the queue.
QByteArray ErrorQueue::next() {
    if (m_entries.empty()) return entry(kNoError, {});
    QByteArray e = std::move(m_entries.front());
    m_entries.pop_front();
    return e;
}

} // namespace km::scpi
