// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// SCPI's error/event queue: oldest first, bounded; when it is full the newest entry becomes
// -350 "Queue overflow", so a client learns that errors were lost without the queue growing.

#include <QByteArray>

#include <deque>

namespace km::scpi {

// The codes this instrument reports, with SCPI's texts (errorText).
enum ErrorCode : int {
    kNoError = 0,
    kCommandError = -100,
    kSyntaxError = -102,
    kDataTypeError = -104,
    kParameterNotAllowed = -108,
    kMissingParameter = -109,
    kUndefinedHeader = -113,
    kInvalidCharacterInNumber = -121,
    kExponentTooLarge = -123,
    kTooManyDigits = -124,
    kInvalidSuffix = -131,
    kSuffixTooLong = -134,
    kSuffixNotAllowed = -138,
    kInitIgnored = -213,
    kSettingsConflict = -221,
    kDataOutOfRange = -222,
    kIllegalParameterValue = -224,
    kDataStale = -230,
    kHardwareMissing = -241,
    kQueueOverflow = -350,
    kInputBufferOverrun = -363,
    kQueryInterrupted = -410,
};

// "Undefined header"; "" for a code not listed above.
const char* errorText(int code);

// The Standard Event Status Register bit an error sets: command (-1xx), execution (-2xx),
// device-dependent (-3xx) or query (-4xx) error.
int eventBitOf(int code);

class ErrorQueue {
public:
    static constexpr int kDefaultCapacity = 16;
    explicit ErrorQueue(int capacity = kDefaultCapacity) : m_capacity(capacity < 2 ? 2 : capacity) {}

    // detail, when given, follows the text after ';' ("-230,\"Data corrupt or stale;no answer\"").
    void push(int code, const QByteArray& detail = {});
    // The oldest entry as SYSTem:ERRor? answers it, taken off; `0,"No error"` when empty.
    QByteArray next();
    int count() const { return int(m_entries.size()); }
    void clear() { m_entries.clear(); }

private:
    int m_capacity;
    std::deque<QByteArray> m_entries;
};

} // namespace km::scpi
