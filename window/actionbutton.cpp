// SPDX-License-Identifier: GPL-3.0-or-later
#include "actionbutton.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace km {

namespace {

class ActionButtonAccessible : public QAccessibleWidget {
public:
    explicit ActionButtonAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const auto* b = static_cast<const QAbstractButton*>(widget());
            return b->accessibleName().isEmpty() ? b->text() : b->accessibleName();
        }
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction()) static_cast<QAbstractButton*>(widget())->click();
    }
};

// Asked with the most derived class first: the name is ours alone, so no other factory answers.
QAccessibleInterface* ActionButtonFactory(const QString& className, QObject* object) {
    if (className == QLatin1String(TActionButton::staticMetaObject.className()) && object->isWidgetType())
        return new ActionButtonAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

void InstallActionButtonAccess() {
    QAccessible::installFactory(ActionButtonFactory); // a factory already installed is not added again
}

} // namespace km
