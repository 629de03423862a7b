// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The LCD panel's properties under the main window's names: each getter reads the panel
// state, each setter writes it and has it shown. The window says where the state lives
// and how it is shown; this block only forwards.

#include "displaypanel.h"
#include "panelstate.h"

#include <QString>

namespace km {

// Getters read through Panel() and setters write through panelState(). These are two separate
// hooks, so a getter returns a setter's value only when both reach the same state in the subclass.
class TPanelProperties : public IDisplayPanel {
public:
    // The read-only state that every getter below reads, supplied by the subclass.
    virtual const TPanelState& Panel() const = 0;

    // Each getter returns the field of the same name from Panel(), read afresh on every call.
    bool USB() const { return Panel().USB; }
    int Batt() const { return Panel().Batt; }
    bool High() const { return Panel().High; }
    bool Low() const { return Panel().Low; }
    bool SetA() const { return Panel().SetA; }
    bool Pass() const { return Panel().Pass; }
    bool BeepA() const { return Panel().BeepA; }
    bool Fail() const { return Panel().Fail; }
    bool Comp() const { return Panel().Comp; }
    bool M() const { return Panel().M; }
    bool FTA() const { return Panel().FTA; }
    bool Start() const { return Panel().Start; }
    bool Hold() const { return Panel().Hold; }
    bool BackLight() const { return Panel().BackLight; }
    bool Ohm() const { return Panel().Ohm; }
    TUnit UnitA() const { return Panel().UnitA; }
    bool Auto() const { return Panel().Auto; }
    bool LoadNo() const { return Panel().LoadNo; }
    bool Full() const { return Panel().Full; }
    bool Ind() const { return Panel().Ind; }
    bool Zero() const { return Panel().Zero; }
    // Returned by value, so the caller's text stays as it was after a later SetMainDisp.
    QString MainDisp() const { return Panel().MainDisp; }
    QString SubDisp() const { return Panel().SubDisp; }

    // Every setter passes its value to the same-named IDisplayPanel setter on panelState() through
    // set(). For example, SetBatt(3) runs panelState().SetBatt(3) and then showPanel(). Several
    // setters in a row therefore show the panel once per field.
    void SetUSB(bool v) override { set(&IDisplayPanel::SetUSB, v); }
    void SetBatt(int v) override { set(&IDisplayPanel::SetBatt, v); }
    void SetHigh(bool v) override { set(&IDisplayPanel::SetHigh, v); }
    void SetLow(bool v) override { set(&IDisplayPanel::SetLow, v); }
    void SetSetA(bool v) override { set(&IDisplayPanel::SetSetA, v); }
    void SetPass(bool v) override { set(&IDisplayPanel::SetPass, v); }
    void SetBeepA(bool v) override { set(&IDisplayPanel::SetBeepA, v); }
    void SetFail(bool v) override { set(&IDisplayPanel::SetFail, v); }
    void SetComp(bool v) override { set(&IDisplayPanel::SetComp, v); }
    void SetM(bool v) override { set(&IDisplayPanel::SetM, v); }
    void SetFTA(bool v) override { set(&IDisplayPanel::SetFTA, v); }
    void SetStart(bool v) override { set(&IDisplayPanel::SetStart, v); }
    void SetHold(bool v) override { set(&IDisplayPanel::SetHold, v); }
    void SetBackLight(bool v) override { set(&IDisplayPanel::SetBackLight, v); }
    void SetOhm(bool v) override { set(&IDisplayPanel::SetOhm, v); }
    void SetUnitA(TUnit v) override { set(&IDisplayPanel::SetUnitA, v); }
    void SetAuto(bool v) override { set(&IDisplayPanel::SetAuto, v); }
    void SetLoadNo(bool v) override { set(&IDisplayPanel::SetLoadNo, v); }
    void SetFull(bool v) override { set(&IDisplayPanel::SetFull, v); }
    void SetInd(bool v) override { set(&IDisplayPanel::SetInd, v); }
    void SetZero(bool v) override { set(&IDisplayPanel::SetZero, v); }
    void SetMainDisp(const QString& v) override { set(&IDisplayPanel::SetMainDisp, v); }
    void SetSubDisp(const QString& v) override { set(&IDisplayPanel::SetSubDisp, v); }
    // Takes no value, so it does not go through set(), but it keeps the same order: change the
    // state, then show it.
    void ToggleLinkActivity() override {
        panelState().ToggleLinkActivity();
        showPanel();
    }

protected:
    // The state the properties are kept in, and how a change to it is shown.
    virtual IDisplayPanel& panelState() = 0;
    // Called after each change made through this class, with no hint of which field changed.
    virtual void showPanel() = 0;

private:
    // The member pointer is called on panelState() and dispatches virtually. panelState()
    // therefore has to be an object other than this one, or the call would land back in the same
    // setter. V is deduced from the argument, so a QString passes by const reference.
    template <typename Set, typename V> void set(Set setter, const V& v) {
        (panelState().*setter)(v);
        // Shown only after the write, so showPanel() sees the new value.
        showPanel();
    }
};

} // namespace km
