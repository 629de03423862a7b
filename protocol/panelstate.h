// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The panel's state without any widgets: what the headless logger, tests and fuzzers
// decode into. The main window implements IDisplayPanel with its controls instead.

#include "displaypanel.h"

namespace km {

// Each setter stores its argument unchanged in the public field of the same name, so a test can
// read back exactly what a decode set; nothing here checks or limits the values.
class TPanelState : public IDisplayPanel {
public:
    void SetUSB(bool v) override { USB = v; }
    void SetBatt(int v) override { Batt = v; }
    void SetHigh(bool v) override { High = v; }
    void SetLow(bool v) override { Low = v; }
    void SetSetA(bool v) override { SetA = v; }
    void SetPass(bool v) override { Pass = v; }
    void SetBeepA(bool v) override { BeepA = v; }
    void SetFail(bool v) override { Fail = v; }
    void SetComp(bool v) override { Comp = v; }
    void SetM(bool v) override { M = v; }
    void SetFTA(bool v) override { FTA = v; }
    void SetStart(bool v) override { Start = v; }
    void SetHold(bool v) override { Hold = v; }
    void SetBackLight(bool v) override { BackLight = v; }
    void SetOhm(bool v) override { Ohm = v; }
    void SetUnitA(TUnit v) override { UnitA = v; }
    void SetAuto(bool v) override { Auto = v; }
    void SetLoadNo(bool v) override { LoadNo = v; }
    void SetFull(bool v) override { Full = v; }
    void SetInd(bool v) override { Ind = v; }
    void SetZero(bool v) override { Zero = v; }
    void SetMainDisp(const QString& v) override { MainDisp = v; }
    void SetSubDisp(const QString& v) override { SubDisp = v; }
    // Each call flips the flag, so the value only shows whether the number of toggles is odd.
    void ToggleLinkActivity() override { LinkActivity = !LinkActivity; }

    // Every flag starts false and both strings start empty, which is what a state shows before any
    // frame is decoded.
    bool USB = false, High = false, Low = false, SetA = false, Pass = false, BeepA = false, Fail = false;
    bool Comp = false, M = false, FTA = false, Start = false, Hold = false, BackLight = false, Ohm = false;
    bool Auto = false, LoadNo = false, Full = false, Ind = false, Zero = false;
    bool LinkActivity = false;
    // DecodeDisplayFrame stores 0 to 4 here and leaves the old level when only the symbol bit is
    // set.
    int Batt = 0;
    TUnit UnitA = uNone;
    QString MainDisp, SubDisp;
};

} // namespace km
