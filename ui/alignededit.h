// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Single-line edit with a settable text alignment (the LCD displays and the interval edit).

#include <QLineEdit>

namespace km {

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TCEdit : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(int Alignment READ alignmentValue WRITE setAlignmentValue)
public:
    explicit TCEdit(QWidget* parent = nullptr);

    TAlignment Alignment() const { return FAlignment; }
    void SetAlignment(TAlignment value);

    // How often a new alignment was applied (a same-value set applies nothing).
    int alignmentRebuilds() const { return FRebuilds; }

private:
    int alignmentValue() const { return FAlignment; }
    void setAlignmentValue(int v) { SetAlignment(static_cast<TAlignment>(v)); }
    void applyAlignment();

    TAlignment FAlignment = taLeftJustify;
    int FRebuilds = 0;
};

} // namespace km
