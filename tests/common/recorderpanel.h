// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An IDisplayPanel that keeps the last value of every property and a journal of calls.

#include "displaypanel.h"

#include <QString>
#include <QStringList>

namespace km::test {

// Each setter stores its value in the public field of the same name and appends that name to
// Calls, so a test can check both the final state and the order of calls. ToggleLinkActivity keeps
// no state, only a count.
class RecorderPanel : public IDisplayPanel {
public:
    bool USB = false, High = false, Low = false, SetA = false, Pass = false, BeepA = false, Fail = false,
         Comp = false, M = false, FTA = false, Start = false, Hold = false, BackLight = false, Ohm = false,
         Auto = false, LoadNo = false, Full = false, Ind = false, Zero = false;
    int Batt = -1; // -1: never set
    TUnit UnitA = uNone;
    QString MainDisp, SubDisp;
    int Toggles = 0;
    // One entry per call, in call order. A repeated call with the same value is recorded again,
    // because set never compares against the old value.
    QStringList Calls;

    void SetUSB(bool v) override { set(USB, v, "USB"); }
    void SetBatt(int v) override { set(Batt, v, "Batt"); }
    void SetHigh(bool v) override { set(High, v, "High"); }
    void SetLow(bool v) override { set(Low, v, "Low"); }
    void SetSetA(bool v) override { set(SetA, v, "SetA"); }
    void SetPass(bool v) override { set(Pass, v, "Pass"); }
    void SetBeepA(bool v) override { set(BeepA, v, "BeepA"); }
    void SetFail(bool v) override { set(Fail, v, "Fail"); }
    void SetComp(bool v) override { set(Comp, v, "Comp"); }
    void SetM(bool v) override { set(M, v, "M"); }
    void SetFTA(bool v) override { set(FTA, v, "FTA"); }
    void SetStart(bool v) override { set(Start, v, "Start"); }
    void SetHold(bool v) override { set(Hold, v, "Hold"); }
    void SetBackLight(bool v) override { set(BackLight, v, "BackLight"); }
    void SetOhm(bool v) override { set(Ohm, v, "Ohm"); }
    void SetUnitA(TUnit v) override { set(UnitA, v, "UnitA"); }
    void SetAuto(bool v) override { set(Auto, v, "Auto"); }
    void SetLoadNo(bool v) override { set(LoadNo, v, "LoadNo"); }
    void SetFull(bool v) override { set(Full, v, "Full"); }
    void SetInd(bool v) override { set(Ind, v, "Ind"); }
    void SetZero(bool v) override { set(Zero, v, "Zero"); }
    void SetMainDisp(const QString& v) override { set(MainDisp, v, "MainDisp"); }
    void SetSubDisp(const QString& v) override { set(SubDisp, v, "SubDisp"); }
    // Appends "Toggle" rather than the method's full name, so a test's expected journal uses
    // "Toggle".
    void ToggleLinkActivity() override {
        ++Toggles;
        Calls << "Toggle";
    }

private:
    // T is deduced from both field and v, so each setter's argument must have exactly its field's
    // type. For example, SetUnitA passes a TUnit into UnitA.
    template <typename T> void set(T& field, const T& v, const char* name) {
        field = v;
        Calls << QString::fromLatin1(name);
    }
};

} // namespace km::test
