// quillpress-inspect: lists what a job stream holds (NPA packets, PJL lines, PCL XL operators
// with their attributes, pages and images) and can write every page as a PNG file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/decode/jobstream.h"
#include "tools/decode/pagerender.h"
#include "tools/decode/pngwrite.h"

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitBadStream = 2;
constexpr int kExitIo = 3;

constexpr uint16_t kAttrColorSpace = 0x03;
constexpr uint16_t kAttrMediaSize = 0x25;
constexpr uint16_t kAttrCustomMediaSize = 0x2F;

void printUsage(FILE* to) {
  std::fprintf(
      to,
      "Usage: quillpress-inspect [--png DIR] JOBFILE\n"
      "Lists what a quillpress job stream holds: the NPA status packets, the PJL lines and\n"
      "every PCL XL operator with its attributes, one per line with its byte offset, then a\n"
      "summary of every page (media size, colour space, images and rows).\n"
      "\n"
      "  JOBFILE     the job stream as the filter wrote it on standard output (a capture, or a\n"
      "              file a queue saved); - reads standard input\n"
      "  --png DIR   also decodes every page (its JPEG band data and type plane) and writes it\n"
      "              as DIR/page-001.png, DIR/page-002.png, ...; DIR is created when missing\n"
      "  -h, --help  shows this text and exits\n"
      "\n"
      "Exit status: 0 when the whole stream was read, 1 for wrong arguments, 2 for a damaged\n"
      "or cut stream (the message names the byte offset), 3 when a file cannot be read or\n"
      "written.\n");
}

// Reads a whole file, or standard input for "-".
bool readInput(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
  bool failed = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  if (failed) *error = path + ": read error";
  return !failed;
}

// A PJL line as text, the exit language sequence written as <ESC>%-12345X.
std::string pjlText(const PjlLine& line) {
  return (line.exitLanguage ? "<ESC>%-12345X" : "") + line.text;
}

void listPjl(const char* title, const std::vector<PjlLine>& lines) {
  if (lines.empty()) return;
  std::printf("%s\n", title);
  for (const PjlLine& line : lines) std::printf("%10zu  %s\n", line.offset, pjlText(line).c_str());
}

void listJob(const JobStream& job) {
  if (!job.packets.empty()) {
    std::printf("NPA packets\n");
    for (const NpaPacket& packet : job.packets) {
      std::printf("%10zu  %s (%zu bytes)\n", packet.offset,
                  packet.name.empty() ? "unknown packet" : packet.name.c_str(),
                  packet.bytes.size());
    }
  }
  listPjl("PJL header", job.header);
  if (job.streamHeader.empty()) return;
  std::printf("PCL XL\n%10zu  %s\n", job.streamHeaderOffset, job.streamHeader.c_str());
  for (const XlOperator& op : job.operators) {
    for (const XlAttribute& attribute : op.attributes) {
      std::printf("%10zu      %s %s %s\n", attribute.offset, attributeName(attribute.id).c_str(),
                  dataTypeName(attribute.value.tag).c_str(), valueText(attribute.value).c_str());
    }
    std::printf("%10zu    %s\n", op.offset, operatorName(op.code).c_str());
    if (op.hasData) std::printf("%10zu      [data, %zu bytes]\n", op.dataOffset, op.data.size());
  }
  listPjl("PJL trailer", job.trailer);
}

// The media size of a page as text.
std::string mediaText(const Page& page) {
  if (const XlAttribute* size = findAttribute(page.setup, kAttrMediaSize)) {
    return "MediaSize " + valueText(size->value);
  }
  if (const XlAttribute* size = findAttribute(page.setup, kAttrCustomMediaSize)) {
    return "CustomMediaSize " + valueText(size->value);
  }
  return "no media size";
}

std::string colorSpaceText(const Page& page) {
  switch (static_cast<int>(attributeNumber(page.setup, kAttrColorSpace, -1))) {
    case 1:
      return "eGray";
    case 2:
      return "eRGB";
    case 3:
      return "black and white (3)";
    case -1:
      return "no ColorSpace";
    default:
      return "ColorSpace " + valueText(findAttribute(page.setup, kAttrColorSpace)->value);
  }
}

void summarise(const std::vector<Page>& pages) {
  std::printf("Pages: %zu\n", pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const Page& page = pages[i];
    uint64_t rows = 0;
    for (const PageImage& image : page.images) rows += image.height;
    std::printf("Page %zu at %zu: %s, %s, %zu images, %llu rows\n", i + 1, page.offset,
                mediaText(page).c_str(), colorSpaceText(page).c_str(), page.images.size(),
                static_cast<unsigned long long>(rows));
    for (const PageImage& image : page.images) {
      const ImageBlock* jpeg = findBlock(image, kCompressModeBandJpeg);
      const ImageBlock* types = findBlock(image, kCompressModeTypePlane);
      std::printf("%10zu    image at row %d: %u x %u, JPEG %zu bytes, type plane %zu bytes\n",
                  image.offset, image.cursorRow, image.width, image.height,
                  jpeg != nullptr ? jpeg->data->size() : 0,
                  types != nullptr ? types->data->size() : 0);
    }
  }
}

// Renders every page and writes DIR/page-NNN.png, creating DIR first; returns an exit status.
int writePages(const std::vector<Page>& pages, const std::string& directory) {
  std::error_code failure;
  std::filesystem::create_directories(directory, failure);
  if (failure) {
    std::fprintf(stderr, "quillpress-inspect: %s: %s\n", directory.c_str(),
                 failure.message().c_str());
    return kExitIo;
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    RenderedPage rendered;
    std::string error;
    if (!renderPage(pages[i], &rendered, &error)) {
      std::fprintf(stderr, "quillpress-inspect: page %zu: %s\n", i + 1, error.c_str());
      return kExitBadStream;
    }
    if (rendered.width == 0 || rendered.height == 0) {
      std::fprintf(stderr, "quillpress-inspect: page %zu has no images; no PNG written\n", i + 1);
      continue;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/page-%03zu.png", i + 1);
    if (!writePng(directory + name, rendered.pixels.data(), rendered.width, rendered.height,
                  rendered.color, &error)) {
      std::fprintf(stderr, "quillpress-inspect: %s\n", error.c_str());
      return kExitIo;
    }
    std::printf("wrote %s%s (%u x %u)\n", directory.c_str(), name, rendered.width, rendered.height);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input;
  std::string pngDirectory;
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return 0;
    }
    if (arg == "--png") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quillpress-inspect: --png needs a directory\n");
        return kExitUsage;
      }
      pngDirectory = argv[++i];
    } else if (!haveInput && (arg == "-" || arg.rfind("-", 0) != 0)) {
      input = arg;
      haveInput = true;
    } else {
      printUsage(stderr);
      return kExitUsage;
    }
  }
  if (!haveInput) {
    printUsage(stderr);
    return kExitUsage;
  }

  std::vector<uint8_t> bytes;
  std::string error;
  if (!readInput(input, &bytes, &error)) {
    std::fprintf(stderr, "quillpress-inspect: %s\n", error.c_str());
    return kExitIo;
  }
  JobStream job;
  std::vector<Page> pages;
  // What was read before a fault is listed too: it shows where the stream went wrong.
  bool parsed = parseJobStream(bytes.data(), bytes.size(), &job, &error);
  listJob(job);
  if (!parsed || !buildPages(job, &pages, &error)) {
    std::fflush(stdout);
    std::fprintf(stderr, "quillpress-inspect: %s: %s\n", input.c_str(), error.c_str());
    return kExitBadStream;
  }
  summarise(pages);
  return pngDirectory.empty() ? 0 : writePages(pages, pngDirectory);
}
