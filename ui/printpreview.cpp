// SPDX-License-Identifier: GPL-3.0-or-later
#include "printpreview.h"

#include "messagedialog.h"
#include "readingtable.h"
#include "reportlayout.h"
#include "safefile.h"
#include "screenfit.h"

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QPageSetupDialog>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QSpinBox>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace km {

QPageLayout ReportPageLayout() {
    return QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(5, 10, 5, 10),
                       QPageLayout::Millimeter);
}

// The layout is applied to the printer before the preview widget exists, so the first page layout
// already uses it.
TPrintPreview::TPrintPreview(PageRenderer render, QWidget* parent, const QPageLayout& layout)
    : QDialog(parent), m_render(std::move(render)),
      m_printer(std::make_unique<QPrinter>(QPrinter::HighResolution)) {
    setWindowTitle(tr("Preview"));
    m_printer->setPageLayout(layout);

    auto* bar = new QToolBar(this);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    QStyle* st = style();
    actionPrint = bar->addAction(tr("Print"), this, &TPrintPreview::print);
    actionPrint->setShortcut(QKeySequence::Print);
    actionPageSetup = bar->addAction(tr("Page setup"), this, &TPrintPreview::pageSetup);
    actionExportPdf = bar->addAction(st->standardIcon(QStyle::SP_DialogSaveButton), tr("Export PDF"), this,
                                     &TPrintPreview::exportPdfAsked);
    bar->addSeparator();
    actionZoomIn = bar->addAction(tr("Zoom in"), this, [this] { m_preview->zoomIn(); });
    actionZoomIn->setShortcut(QKeySequence::ZoomIn);
    actionZoomOut = bar->addAction(tr("Zoom out"), this, [this] { m_preview->zoomOut(); });
    actionZoomOut->setShortcut(QKeySequence::ZoomOut);
    actionZoom100 = bar->addAction(tr("100%"), this, [this] { m_preview->setZoomFactor(1.0); });
    actionFitWidth = bar->addAction(tr("Page width"), this, [this] { m_preview->fitToWidth(); });
    actionFitPage = bar->addAction(tr("Whole page"), this, [this] { m_preview->fitInView(); });
    bar->addSeparator();
    actionFirst = bar->addAction(st->standardIcon(QStyle::SP_MediaSkipBackward), tr("First page"), this,
                                 [this] { goToPage(1); });
    actionPrevious = bar->addAction(st->standardIcon(QStyle::SP_MediaSeekBackward), tr("Previous page"), this,
                                    [this] { goToPage(currentPage() - 1); });
    // With keyboard tracking off, valueChanged fires only on Enter or focus loss, not on each
    // digit typed.
    m_pageBox = new QSpinBox(bar);
    m_pageBox->setMinimum(1);
    m_pageBox->setKeyboardTracking(false);
    bar->addWidget(m_pageBox);
    m_pageTotal = new QLabel(bar);
    bar->addWidget(m_pageTotal);
    actionNext = bar->addAction(st->standardIcon(QStyle::SP_MediaSeekForward), tr("Next page"), this,
                                [this] { goToPage(currentPage() + 1); });
    actionLast = bar->addAction(st->standardIcon(QStyle::SP_MediaSkipForward), tr("Last page"), this,
                                [this] { goToPage(pageCount()); });
    bar->addSeparator();
    actionClose = bar->addAction(tr("Close"), this, &QDialog::accept);
    // A tool bar's buttons take no focus of their own: Tab reaches them as it reaches the page box.
    for (QToolButton* b : bar->findChildren<QToolButton*>())
        b->setFocusPolicy(Qt::TabFocus);
    m_pageBox->setAccessibleName(tr("Page"));

    // The widget paints through paintRequested, which hands the renderer this printer each time
    // the preview is laid out again.
    m_preview = new QPrintPreviewWidget(m_printer.get(), this);
    connect(m_preview, &QPrintPreviewWidget::paintRequested, this, &TPrintPreview::paintPreview);
    // Any re-layout (page setup, first layout) refreshes the page box, total and navigation
    // actions.
    connect(m_preview, &QPrintPreviewWidget::previewChanged, this, &TPrintPreview::updatePageControls);
    // updatePageControls blocks the box's signals while setting its value, so this connection
    // cannot loop back into goToPage.
    connect(m_pageBox, &QSpinBox::valueChanged, this, &TPrintPreview::goToPage);

    auto* layoutBox = new QVBoxLayout(this);
    layoutBox->setContentsMargins(0, 0, 0, 0);
    layoutBox->setSpacing(0);
    layoutBox->addWidget(bar);
    layoutBox->addWidget(m_preview, 1);

    m_preview->setZoomMode(QPrintPreviewWidget::CustomZoom);
    m_preview->setZoomFactor(1.0);
    // Lay the pages out now, so counts and export work before the window is shown.
    m_preview->updatePreview();
    resize(900, 700);
    // Centres the 900×700 window and shrinks it to the screen's free area when that is smaller.
    FitToScreen(this, true);
}

TPrintPreview::~TPrintPreview() = default;

int TPrintPreview::pageCount() const {
    return m_preview->pageCount();
}
int TPrintPreview::currentPage() const {
    return m_preview->currentPage();
}

void TPrintPreview::paintPreview(QPrinter* printer) {
    // With an empty renderer, the preview gets no drawing.
    if (m_render && printer) m_render(*printer);
}

void TPrintPreview::updatePageControls() {
    // The spin box range stays at least 1..1 even with no pages, while the label shows the real
    // count, which can be 0.
    const int n = std::max(1, pageCount());
    const QSignalBlocker block(m_pageBox);
    m_pageBox->setMaximum(n);
    m_pageBox->setValue(std::clamp(currentPage(), 1, n));
    m_pageTotal->setText(QStringLiteral(" / %1 ").arg(pageCount()));
    // Example: on page 3 of 3, First and Previous are enabled and Next and Last are disabled.
    const int cur = currentPage();
    actionFirst->setEnabled(cur > 1);
    actionPrevious->setEnabled(cur > 1);
    actionNext->setEnabled(cur < pageCount());
    actionLast->setEnabled(cur < pageCount());
}

void TPrintPreview::goToPage(int page) {
    // With no pages there is nothing to move to. Otherwise the page is clamped: 0 becomes 1, and 5
    // of 3 becomes 3.
    if (pageCount() <= 0) return;
    m_preview->setCurrentPage(std::clamp(page, 1, pageCount()));
    updatePageControls();
}

void TPrintPreview::print() {
    QPrintDialog dlg(m_printer.get(), this);
    // The print dialog may change this printer's settings; the preview then prints with them.
    if (dlg.exec() != QDialog::Accepted) return;
    m_preview->print();
}

void TPrintPreview::pageSetup() {
    QPageSetupDialog dlg(m_printer.get(), this);
    // Re-laying out runs the renderer again on the new page size and margins.
    if (dlg.exec() == QDialog::Accepted) m_preview->updatePreview();
}

void TPrintPreview::exportPdfAsked() {
    QString name = QFileDialog::getSaveFileName(this, tr("Export PDF"), QString(),
                                                tr("PDF files (*.pdf);;All files (*)"));
    // An empty name means the file dialog was cancelled.
    if (name.isEmpty()) return;
    // A name with no dot gets .pdf appended ("report" becomes "report.pdf"). Any name containing a
    // dot is kept as typed.
    if (!name.contains(QLatin1Char('.'))) name += QStringLiteral(".pdf");
    if (!exportPdf(name)) ShowMsgDialog(tr("Could not export to file: ") + name, mtError, {mbOK});
}

bool TPrintPreview::exportPdf(const QString& fileName) {
    // Written aside and moved into place at the end: a failed export leaves no half file behind.
    km::SafeFile file(fileName);
    // Opening fails or the layout is rejected: returns false and nothing is written.
    if (!file.open(QIODevice::WriteOnly)) return false;
    {
        QPdfWriter writer(&file);
        if (!writer.setPageLayout(m_printer->pageLayout())) return false;
        // Uses the printer's resolution so the renderer sees the same pixel geometry as the
        // preview.
        writer.setResolution(m_printer->resolution());
        writer.setCreator(ApplicationTitle());
        if (m_render) m_render(writer); // the renderer's painter ends the document
        // A position still at zero means the renderer wrote nothing to the file.
        if (file.pos() == 0) {
            // Nothing drawn still gives one blank page, as printing would.
            QPainter p;
            if (!p.begin(&writer)) return false;
        }
    }
    // The inner block destroys the painter and writer first, so the PDF is complete before commit.
    return file.commit();
}

void ShowPrintPreview(const PageRenderer& render, QWidget* parent, const QPageLayout& layout) {
    TPrintPreview dlg(render, parent, layout);
    // exec blocks. The dialog lives on the stack and is gone when this returns.
    dlg.setWindowState(dlg.windowState() | Qt::WindowMaximized);
    dlg.exec();
}

PageRenderer ReportRenderer(const TReadingTable& table, const QDateTime& prepared) {
    // Shared, so every copy of the returned function uses the same layout. The row count is fixed
    // here, at creation.
    auto layout = std::make_shared<TReportLayout>(table, prepared);
    const qsizetype rows = table.recordCount();
    return [layout, rows](QPagedPaintDevice& dev) {
        const QPageLayout page = dev.pageLayout();
        const int dpi = dev.logicalDpiX();
        const QRect full = page.fullRectPixels(dpi);
        const QRect paint = page.paintRectPixels(dpi);
        // The painter's origin is the printable area's corner; the paper starts above and left of it.
        const QRectF paper(QPointF(full.topLeft() - paint.topLeft()), QSizeF(full.size()));
        // Re-paginated on each call for this device's printable area in millimetres.
        layout->paginate(rows, page.paintRect(QPageLayout::Millimeter));
        QPainter p;
        // If the device refuses a painter, nothing is drawn.
        if (!p.begin(&dev)) return;
        for (int i = 0; i < layout->pageCount(); ++i) {
            // newPage comes only between pages; the painter ends the document when it goes out of
            // scope.
            if (i > 0) dev.newPage();
            layout->paint(p, i, paper);
        }
    };
}

void ShowReportPreview(const TReadingTable& table, QWidget* parent) {
    // The report's prepared time defaults to the moment this is called.
    ShowPrintPreview(ReportRenderer(table), parent, ReportPageLayout());
}

} // namespace km
