// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A modal print preview of our own: print, page setup, zoom, page navigation and PDF export.
// It knows nothing of what it shows: a renderer paints every page onto a paged device,
// calling newPage() between pages.

#include <QDateTime>
#include <QDialog>
#include <QPageLayout>

#include <functional>

class QPagedPaintDevice;
class QPrinter;
class QPrintPreviewWidget;
class QSpinBox;
class QLabel;
class QAction;

namespace km {

class TReadingTable;

using PageRenderer = std::function<void(QPagedPaintDevice& device)>;

// A4 portrait, margins 5 mm left and right, 10 mm top and bottom.
QPageLayout ReportPageLayout();

class TPrintPreview : public QDialog {
    Q_OBJECT
public:
    explicit TPrintPreview(PageRenderer render, QWidget* parent = nullptr,
                           const QPageLayout& layout = ReportPageLayout());
    ~TPrintPreview() override;

    QPrintPreviewWidget* preview() const { return m_preview; }
    QPrinter* printer() const { return m_printer.get(); }
    int pageCount() const;
    int currentPage() const;

    // Writes the pages to a PDF file with the preview's page layout; false when it cannot be written.
    bool exportPdf(const QString& fileName);

    QAction* actionPrint = nullptr;
    QAction* actionPageSetup = nullptr;
    QAction* actionExportPdf = nullptr;
    QAction* actionZoomIn = nullptr;
    QAction* actionZoomOut = nullptr;
    QAction* actionZoom100 = nullptr;
    QAction* actionFitWidth = nullptr;
    QAction* actionFitPage = nullptr;
    QAction* actionFirst = nullptr;
    QAction* actionPrevious = nullptr;
    QAction* actionNext = nullptr;
    QAction* actionLast = nullptr;
    QAction* actionClose = nullptr;

public slots:
    void print();
    void pageSetup();
    void exportPdfAsked();
    void goToPage(int page);

private:
    void paintPreview(QPrinter* printer);
    void updatePageControls();

    PageRenderer m_render;
    std::unique_ptr<QPrinter> m_printer;
    QPrintPreviewWidget* m_preview = nullptr;
    QSpinBox* m_pageBox = nullptr;
    QLabel* m_pageTotal = nullptr;
};

// Shows the preview modally; returns when the user closes it.
void ShowPrintPreview(const PageRenderer& render, QWidget* parent = nullptr,
                      const QPageLayout& layout = ReportPageLayout());

// The report "Test data" over the rows the table holds now (rows added later are not shown),
// paginated anew for whatever page the device has. The table must outlive the renderer.
PageRenderer ReportRenderer(const TReadingTable& table,
                            const QDateTime& prepared = QDateTime::currentDateTime());

// Prepares the report from the current table and shows its preview modally.
void ShowReportPreview(const TReadingTable& table, QWidget* parent = nullptr);

} // namespace km
