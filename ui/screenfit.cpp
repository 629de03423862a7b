// SPDX-License-Identifier: GPL-3.0-or-later
#include "screenfit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace km {

QMargins FrameAllowance(const QWidget* window) {
    if (window->isVisible()) {
        const QRect frame = window->frameGeometry();
        const QRect client = window->geometry();
        const QMargins m(client.left() - frame.left(), client.top() - frame.top(),
                         frame.right() - client.right(), frame.bottom() - client.bottom());
        // The measured frame is trusted only once it has a title bar, i.e. a top margin above
        // zero.
        if (m.top() > 0) return m;
    }
    // Not known before the window manager framed it: a title bar and a thin border as window
    // managers draw them, in device pixels (they do not grow with the application's scale).
    const qreal ratio = std::max<qreal>(1.0, window->devicePixelRatioF());
    // Example at ratio 2: border ceil(4/2) = 2 and title ceil(32/2) = 16 logical pixels. Ratios
    // below 1 count as 1.
    const int border = int(std::ceil(4 / ratio));
    return {border, int(std::ceil(32 / ratio)), border, border};
}

QRect FitRect(const QRect& available, const QMargins& frame, const QSize& wanted, const QPoint* at) {
    const QRect room = available.marginsRemoved(frame);
    // The size is clamped to the room and never below 1×1.
    const QSize size(std::max(1, std::min(wanted.width(), room.width())),
                     std::max(1, std::min(wanted.height(), room.height())));
    QPoint topLeft = at ? *at : room.center() - QPoint(size.width() / 2, size.height() / 2);
    topLeft.setX(
        std::clamp(topLeft.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
    topLeft.setY(
        std::clamp(topLeft.y(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
    return {topLeft, size};
}

void FitToScreen(QWidget* window, bool centre) {
    const QScreen* screen = window->windowHandle() ? window->windowHandle()->screen() : nullptr;
    if (!screen) screen = window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    const QMargins frame = FrameAllowance(window);
    const QRect room = available.marginsRemoved(frame);
    const QSize minimum = window->minimumSize();
    // The minimum is lowered first, since resize cannot go below it.
    window->setMinimumSize(std::min(minimum.width(), std::max(0, room.width())),
                           std::min(minimum.height(), std::max(0, room.height())));
    // pos() is the frame's corner; FitRect places the client area.
    const QPoint here = window->pos() + QPoint(frame.left(), frame.top());
    const QRect fit = FitRect(available, frame, window->size(), centre ? nullptr : &here);
    window->resize(fit.size());
    // The frame's left and top are subtracted back, because move places the frame corner, not the
    // client area.
    window->move(fit.topLeft() - QPoint(frame.left(), frame.top()));
}

} // namespace km
