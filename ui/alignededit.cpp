// SPDX-License-Identifier: GPL-3.0-or-later
#include "alignededit.h"

namespace km {

TCEdit::TCEdit(QWidget* parent) : QLineEdit(parent) {
    applyAlignment();
}

void TCEdit::SetAlignment(TAlignment value) {
    if (value == FAlignment) return;
    FAlignment = value;
    ++FRebuilds;
    applyAlignment();
}

void TCEdit::applyAlignment() {
    // Qt's AlignLeft/AlignRight already mirror under right-to-left layout, as the
    // edit styles do when the control reads right to left.
    Qt::Alignment h = Qt::AlignLeft;
    switch (FAlignment) {
    case taLeftJustify:
        h = Qt::AlignLeft;
        break;
    case taRightJustify:
        h = Qt::AlignRight;
        break;
    case taCenter:
        h = Qt::AlignHCenter;
        break;
    }
    setAlignment(h | Qt::AlignVCenter);
}

} // namespace km
