// SPDX-License-Identifier: GPL-3.0-or-later
#include "xmltagcheck.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The bytes the check looks at; all others pass without a look.
bool special(unsigned char c) {
    return c == '<' || c == '>' || c == '"' || c == '\'' || c == '=';
}

} // namespace

bool XmlTagCheck::feed(const char* text, qsizetype size) {
    if (m_refused) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* const end = p + size;
    const auto step = [this](unsigned char c) {
        switch (m_state) {
        case State::Text:
            if (c == '<') {
                m_state = State::Tag;
                m_attributes = 0;
            }
            break;
        case State::Tag:
            if (c == '>') {
                m_state = State::Text;
            } else if (c == '"' || c == '\'') {
                m_state = State::Quoted;
                m_quote = c;
            } else if (c == '=' && ++m_attributes > kMaxXmlAttributes) {
                m_refused = true;
            }
            break;
        case State::Quoted:
            if (c == m_quote) m_state = State::Tag;
            break;
        }
        return !m_refused;
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time: most hold none of the five, and each one found is stepped through.
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), dq = _mm_set1_epi8('"'),
                  sq = _mm_set1_epi8('\''), eq = _mm_set1_epi8('=');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, dq), _mm_cmpeq_epi8(v, sq))),
                         _mm_cmpeq_epi8(v, eq));
        for (unsigned mask = unsigned(_mm_movemask_epi8(hit)); mask; mask &= mask - 1)
            if (!step(p[__builtin_ctz(mask)])) return false;
    }
#endif
    for (; p < end; ++p)
        if (special(*p) && !step(*p)) return false;
    return true;
}

} // namespace km
