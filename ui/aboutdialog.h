// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QString>

class QTabWidget;

namespace km {

// Version, licence and the notices of everything the program ships, so the program can be handed on.
// The texts come from the caller, so this layer needs no resources of its own.
struct AboutTexts {
    QString version;         // e.g. "2.01"
    QString noticesMarkdown; // the third-party notices
    QString licenseText;     // the GPL's full text
};

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    AboutDialog(const AboutTexts& texts, QWidget* parent = nullptr);
    QTabWidget* tabs() const { return m_tabs; }

private:
    QTabWidget* m_tabs = nullptr;
};

} // namespace km
