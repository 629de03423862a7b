// SPDX-License-Identifier: GPL-3.0-or-later
#include "aboutdialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace km {

namespace {

// With external links opened, a link in the notices goes to the system browser instead of
// replacing the page.
QTextBrowser* textPage(QWidget* parent, const QString& objectName, const QString& accessibleName) {
    auto* page = new QTextBrowser(parent);
    page->setObjectName(objectName);
    page->setAccessibleName(accessibleName);
    page->setOpenExternalLinks(true);
    return page;
}

} // namespace

AboutDialog::AboutDialog(const AboutTexts& texts, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(tr("About KM305"));
    auto* layout = new QVBoxLayout(this);

    auto* head = new QLabel(this);
    head->setObjectName(QStringLiteral("lblAboutHead"));
    head->setTextFormat(Qt::RichText);
    head->setWordWrap(true);
    head->setOpenExternalLinks(true);
    // The version is HTML-escaped because the label is rich text. QT_VERSION_STR is fixed at build
    // time, while qVersion() reports the library loaded at run time, so the two can differ.
    head->setText(tr("<b>KM305 %1</b><br>Desktop companion for the KM305 resistance meter.<br>"
                     "Free software under the GNU General Public License, version 3 or (at your option) any "
                     "later version (GPL-3.0-or-later). It comes with ABSOLUTELY NO WARRANTY.<br>"
                     "Built with Qt %2, running on Qt %3.")
                      .arg(texts.version.toHtmlEscaped(), QStringLiteral(QT_VERSION_STR),
                           QString::fromLatin1(qVersion())));
    layout->addWidget(head);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabsAbout"));
    auto* notices = textPage(m_tabs, QStringLiteral("txtNotices"), tr("Third-party notices"));
    // The notices are rendered as Markdown. The licence goes in as plain text, so nothing in it is
    // read as markup.
    notices->setMarkdown(texts.noticesMarkdown);
    m_tabs->addTab(notices, tr("Notices"));
    auto* license = textPage(m_tabs, QStringLiteral("txtLicense"), tr("Licence text"));
    license->setPlainText(texts.licenseText);
    m_tabs->addTab(license, tr("Licence"));
    // A stretch of 1 gives the tabs all the spare height.
    layout->addWidget(m_tabs, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    auto* aboutQt = buttons->addButton(tr("About Qt"), QDialogButtonBox::HelpRole);
    aboutQt->setObjectName(QStringLiteral("btnAboutQt"));
    connect(aboutQt, &QPushButton::clicked, this, [this] { QApplication::aboutQt(); });
    // The Close button emits rejected, which is sent to reject() to close the dialog.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(640, 480);
}

} // namespace km
