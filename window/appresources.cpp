// SPDX-License-Identifier: GPL-3.0-or-later
#include "appresources.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>

static void initQrc() {
    Q_INIT_RESOURCE(km305);
}

namespace km {

bool InitAppResources() {
    static const bool ok = [] {
        initQrc();
        // Registered from the resource, so the displays draw segments on machines without the font.
        const int id =
            QFontDatabase::addApplicationFont(QStringLiteral(":/km305/fonts/DSEG7Classic-Bold.ttf"));
        QFont::insertSubstitution(QString::fromLatin1(kLcdFontFamily), QString::fromLatin1(kLcdFontTarget));
        // The window's design font is not found outside Windows; pick the nearest sans.
        const QStringList sans = {QString::fromLatin1("Liberation Sans"), QString::fromLatin1("Arial"),
                                  QString::fromLatin1("DejaVu Sans")};
        QFont::insertSubstitutions(QString::fromLatin1("MS Sans Serif"), sans);
        QFont::insertSubstitutions(QString::fromLatin1("Arial"), sans.mid(0, 1) + sans.mid(2));
        return id >= 0;
    }();
    return ok;
}

QString IconPath(const QString& name) {
    return QStringLiteral(":/km305/icons/%1.svg").arg(name);
}

QString ResourceText(const QString& path) {
    InitAppResources();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

} // namespace km
