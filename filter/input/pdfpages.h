// The number of pages a PDF document says it has, read with QPDF.
#pragma once

// The document's page count; 0 when the file cannot be read as a PDF document.
int countPdfPages(const char* documentPath);
