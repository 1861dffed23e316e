// SPDX-License-Identifier: Apache-2.0
// The cost of cutting a long document into page ranges: the one reading of a document of small
// pages, one range file of five pages at its start and at its end, for 2,000 and 10,000 pages
// (the same cost wherever the range is and however long the document), and every range file of
// a 10,000-page document, counted in pages a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>

#include "filter/input/documentsplit.h"

namespace {

constexpr int kRangePages = 5;

// A document of `pages` pages one inch square, each with its number on it and a content stream
// of its own, all with one font.
void writeLongDocument(const std::string& path, int pages) {
  QPDF document;
  document.emptyPDF();
  QPDFObjectHandle font = document.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/Font", QPDFObjectHandle::newDictionary({{"/F1", font}}));
  QPDFPageDocumentHelper helper(document);
  for (int n = 1; n <= pages; n++) {
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 72 72] >>");
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(
                                     &document, "0 0 1 rg 4 4 20 20 re f BT /F1 10 Tf 6 40 Td (" +
                                                    std::to_string(n) + ") Tj ET"));
    helper.addPage(document.makeIndirectObject(page), false);
  }
  QPDFWriter writer(document, path.c_str());
  writer.write();
}

// The long document of `pages` pages, written once for every benchmark that reads it.
const std::string& longDocument(int pages) {
  static std::map<int, std::string> paths;
  std::string& path = paths[pages];
  if (path.empty()) {
    path = (std::filesystem::temp_directory_path() /
            ("quillpress-bench-" + std::to_string(getpid()) + "-" + std::to_string(pages) + ".pdf"))
               .string();
    writeLongDocument(path, pages);
    static const bool removed = [] {
      std::atexit([] {
        for (const auto& [count, name] : paths) std::filesystem::remove(name);
      });
      return true;
    }();
    (void)removed;
  }
  return path;
}

void BM_SurveyLongDocument(benchmark::State& state) {
  const std::string& path = longDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(surveyDocument(path.c_str()).pages);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SurveyLongDocument)->Arg(10000)->Unit(benchmark::kMillisecond);

// One range of five pages: at the start (second argument 0) or the end (1) of the document.
void BM_RangeFile(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  DocumentSurvey survey = surveyDocument(longDocument(pages).c_str());
  const PageRange range{state.range(1) ? pages - kRangePages + 1 : 1, kRangePages};
  for (auto _ : state) {
    std::vector<RangeFile> files{writeRangeFile(survey.document.get(), range)};
    if (files.front().fd < 0) state.SkipWithError("range file not written");
    closeRangeFiles(&files);
  }
  state.SetItemsProcessed(state.iterations() * kRangePages);
}
BENCHMARK(BM_RangeFile)
    ->ArgsProduct({{2000, 10000}, {0, 1}})
    ->ArgNames({"pages", "atEnd"})
    ->Unit(benchmark::kMicrosecond);

// Every range of five pages of the document, from one reading, as a job's readers write them.
void BM_AllRangeFiles(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::string& path = longDocument(pages);
  for (auto _ : state) {
    DocumentSurvey survey = surveyDocument(path.c_str());
    for (int first = 1; first <= pages; first += kRangePages) {
      std::vector<RangeFile> files{writeRangeFile(survey.document.get(), {first, kRangePages})};
      if (files.front().fd < 0) state.SkipWithError("range file not written");
      closeRangeFiles(&files);
    }
  }
  state.SetItemsProcessed(state.iterations() * pages);
}
BENCHMARK(BM_AllRangeFiles)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
