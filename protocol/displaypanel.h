// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the display decoder and the reply assembler write into: the LCD panel's
// properties. The main window implements it; tests use a recorder.

#include <QString>

namespace km {

enum TUnit { uNone = 0, um = 1, uK = 2 };

class IDisplayPanel {
public:
    virtual ~IDisplayPanel() = default;
    virtual void SetUSB(bool v) = 0;
    virtual void SetBatt(int v) = 0;
    virtual void SetHigh(bool v) = 0;
    virtual void SetLow(bool v) = 0;
    virtual void SetSetA(bool v) = 0;
    virtual void SetPass(bool v) = 0;
    virtual void SetBeepA(bool v) = 0;
    virtual void SetFail(bool v) = 0;
    virtual void SetComp(bool v) = 0;
    virtual void SetM(bool v) = 0;
    virtual void SetFTA(bool v) = 0;
    virtual void SetStart(bool v) = 0;
    virtual void SetHold(bool v) = 0;
    virtual void SetBackLight(bool v) = 0;
    virtual void SetOhm(bool v) = 0;
    virtual void SetUnitA(TUnit v) = 0;
    virtual void SetAuto(bool v) = 0;
    virtual void SetLoadNo(bool v) = 0;
    virtual void SetFull(bool v) = 0;
    virtual void SetInd(bool v) = 0;
    virtual void SetZero(bool v) = 0;
    virtual void SetMainDisp(const QString& v) = 0;
    virtual void SetSubDisp(const QString& v) = 0;
    virtual void ToggleLinkActivity() = 0;
};

} // namespace km
