#include "xmltagcheck.h"

namespace km {

bool XmlTagCheck::feed(QStringView text) {
    if (m_refused) return false;
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        switch (m_state) {
        case State::Text:
            if (c == u'<') {
                m_state = State::Tag;
                m_attributes = 0;
            }
            break;
        case State::Tag:
            // Each attribute has one '=' outside quotes; comments and declarations may
            // hold a few too, which only makes the count an upper bound.
            if (c == u'>') {
                m_state = State::Text;
            } else if (c == u'"' || c == u'\'') {
                m_state = State::Quoted;
                m_quote = c;
            } else if (c == u'=' && ++m_attributes > kMaxXmlAttributes) {
                m_refused = true;
                return false;
            }
            break;
        case State::Quoted:
            if (c == m_quote) m_state = State::Tag;
            break;
        }
    }
    return true;
}

} // namespace km
