// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Refuses a start tag with more attributes than any log file needs, before the XML
// reader sees it: the reader's time grows with the square of a tag's attribute count, so
// one hostile tag of a megabyte would hold the window for minutes.

#include <QStringView>

namespace km {

// A data packet's widest tag (a row) has one attribute per column and its state.
inline constexpr int kMaxXmlAttributes = 256;

// Scans the text in the pieces it is fed, as the reader will get it.
class XmlTagCheck {
public:
    // False once a tag has held more than kMaxXmlAttributes attributes (and from then on).
    bool feed(QStringView text);
    // The same over 8-bit text (UTF-8 or a code page: the characters it looks for are ASCII).
    bool feed(const char* text, qsizetype size);

private:
    enum class State { Text, Tag, Quoted };
    State m_state = State::Text;
    char16_t m_quote = 0;
    int m_attributes = 0;
    bool m_refused = false;
};

} // namespace km
