/*
 * Decides a file's type number from two views, its first bytes and its name extension, and
 * reconciles them. ContentType tries the signatures of kTypes in table order, then the text tests
 * (EML, PIT, HL7, HTML, XML or CDA). ExtensionType looks the lower-cased extension up in the same
 * table's lists, and Resolve picks the result from the pair. FileType reads the file and
 * FileTypeOfSample takes bytes already in memory; both examine at most 200 bytes through Classify.
 * The naming functions and HL7Version only read the constant table and their argument.
 */
#include "payload/filetype.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/common.h"

namespace velora {
namespace {

using namespace std::string_view_literals;

// One row of the type table. A row's type number is its index plus one, so the order of kTypes is
// the numbering of TvlFileType.
struct TypeRow {
  std::string_view extensions;  // FTypeext
  std::string_view signature;   // ftypedata: bytes at offset 0, empty: none
  std::string_view shortName;
  std::string_view canonical;
};

// Indexed by type number - 1. The signatures of rows 6 and 11 are kept as the
// installed base has them (real Excel files share the Word bytes, real PNG
// files start with 0x89); the resolution results depend on that.
constexpr TypeRow kTypes[23] = {
    {"exe;com;dll", "MZ", "EXE", ".exe"},
    {"yrm", "{\\rtf1", "YR Msg", ".yrm"},
    {"rtf", "{\\rtf1", "RTF", ".rtf"},
    {"txt;csv", "", "TXT", ".txt"},
    {"doc", "\xD0\xCF\x11\xE0\xA1\xB1", "MSWord", ".doc"},
    {"xls", "\xD0\xCF\x11\xE0\xA1\xE1", "MSExel", ".xls"},
    {"htm;html", "", "HTML", ".htm"},
    {"bmp;dib", "BM", "BMP", ".bmp"},
    {"gif", "GIF", "GIF", ".gif"},
    {"jpg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"sv, "JPG", ".jpg"},
    {"png", "PNG", "PNG", ".png"},
    {"tif", "II*", "TIFF", ".tif"},
    {"pcx", "\x0A\x05\x01", "PCX", ".pcx"},
    {"pit;mdp;gri", "", "PIT", ".pit"},
    {"hl7;oru;orm", "", "HL7", ".hl7"},
    {"zip;yro", "PK\x03\x04", "ZIP", ".zip"},
    {"csv;wip", "Work in Progress", "WIP", ".wip"},
    {"yrd;csv", "Sender,", "YRTrack", ".yrd"},
    {"pdf", "%PDF-", "PDF", ".pdf"},
    {"eml", "", "", ""},
    {"xml", "<?xml ", "XML", ".xml"},
    {"cda;xml", "<?xml ", "CDA", ".cda"},
    {"", "", "Unknown", ""},
};

// FileType reads up to this many bytes, but no test looks past the first kSampleBytes of them.
constexpr size_t kReadBytes = 1000;
constexpr size_t kSampleBytes = 200;

// Null outside 1-23, so the naming functions return empty for -1 and for any number the table
// lacks.
const TypeRow* Row(int ft) { return ft >= 1 && ft <= 23 ? &kTypes[ft - 1] : nullptr; }

bool ContainsLiteral(std::string_view text, std::string_view sub) {
  return text.find(sub) != std::string_view::npos;
}

// True when what starts the text or starts a line after a CR LF pair; a line ended by a lone CR or
// LF does not count.
bool BeginsOrFollowsCrLf(std::string_view text, std::string_view what) {
  return text.substr(0, what.size()) == what ||
         ContainsLiteral(text, std::string("\r\n").append(what));
}

// Content type by signature, then by the content tests.
int ContentType(std::string_view sample, bool unreadable) {
  // A sample compares byte for byte with the signatures: the zero byte of the
  // JPEG signature stands for a zero byte of the file.
  if (!sample.empty()) {
    // When rows share a signature, the earlier row wins. An RTF header matches row 2 before row 3,
    // and "<?xml " matches row 21 before row 22, so the content type is 2 or 21; Resolve turns 2
    // into 3 under an .rtf name.
    for (int ft = 1; ft <= 23; ++ft) {
      std::string_view sig = kTypes[ft - 1].signature;
      if (!sig.empty() && sample.substr(0, sig.size()) == sig) return ft;
    }
  }
  // The content tests see zero bytes as character 127. An unreadable file is
  // tested as its stand-in of three zero bytes.
  std::string text = unreadable ? std::string(3, '\0') : std::string(sample);
  std::replace(text.begin(), text.end(), '\0', '\x7F');
  // A sample that passes several tests takes the first. A text that merely contains "to:" or
  // "mime" is EML before the PIT or HL7 tests run.
  if (checkEML(text)) return vlftEML;
  if (CheckPIT(text)) return vlftPIT;
  if (CheckHL7(text)) return vlftHL7;
  if (checkHTM(text)) return vlftHTML;
  // CDA only refines XML: the text must also pass checkXML.
  if (checkXML(text)) return checkCDA(text) ? vlftCDA : vlftXML;
  return vlftUnknown;
}

std::string LowerExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  size_t slash = name.find_last_of('/');
  // A dot before the last slash belongs to a folder, so "/data/v1.2/report" has no extension
  // rather than ".2/report".
  if (slash != std::string::npos && slash > dot) return {};
  return LowerCase(std::string_view(name).substr(dot));
}

int ExtensionType(const std::string& name) {
  std::string ext = LowerExtension(name);
  if (ext.empty()) return vlftUnknown;
  // An extension listed in several rows resolves to the first of them: "csv" gives 4 rather than
  // 17 or 18, and "xml" gives 21 rather than 22.
  for (int ft = 1; ft <= 23; ++ft) {
    std::string_view list = kTypes[ft - 1].extensions;
    // Each list has one more entry than it has ";", so "htm;html" is tried as ".htm" and then
    // ".html".
    int entries = countoccurrence(list, ";") + 1;
    for (int i = 1; i <= entries; ++i) {
      if ("." + LowerCase(field(list, ';', i)) == ext) return ft;
    }
  }
  return vlftUnknown;
}

int Resolve(int content, int extension, std::string_view textSample) {
  // Agreement needs no rule. Otherwise the extension selects the rule, and most rules let
  // recognised content win.
  if (extension == content) return content;
  // An executable signature overrides any name: an "MZ" file called report.pdf stays 1.
  if (content == vlftEXE) return vlftEXE;
  switch (extension) {
    case vlftEXE:
      return content == vlftUnknown ? vlftEXE : content;
    case vlftYRMsg:
      // A .yrm name with unrecognised content gives -1, not Unknown.
      return content == vlftUnknown ? vlftUnresolved : content;
    case vlftRTF:
      return content == vlftYRMsg ? vlftRTF : content;
    case vlftTXT:
      if (content != vlftUnknown) return content;
      // This is the only place the plain-text check runs. A .txt file with no recognised content
      // is TXT when at most 5 % of its sampled bytes are flagged.
      return checktext(textSample) ? vlftTXT : vlftUnknown;
    case vlftMSWord:
    case vlftMSExcel:
    case vlftHTML:
    case vlftPIT:
    case vlftHL7:
    case vlftZIP:
    case vlftEML:
      // For these extensions the name counts only when the content says nothing.
      return content == vlftUnknown ? extension : content;
    case vlftBMP:
    case vlftGIF:
    case vlftJPG:
    case vlftPNG:
    case vlftTIFF:
    case vlftPCX:
    case vlftXML:
    case vlftCDA:
    case vlftUnknown:
      // The content decides. An image.png whose bytes match no signature and no test gives 23.
      return content;
    case vlftWIP:
      // A .wip name accepts WIP or YRTrack content; any other content still gives WIP.
      return content == vlftWIP || content == vlftYRTrack ? content : vlftWIP;
    case vlftYRTrack:
      // For these two the extension alone decides, whatever the bytes hold.
      return vlftYRTrack;
    case vlftPDF:
      return vlftPDF;
    default:
      return vlftUnresolved;
  }
}

int Classify(std::string_view sample, bool unreadable, const std::string& name) {
  int content = ContentType(sample, unreadable);
  int extension = ExtensionType(name);
  // The plain-text check sees the sample as the content tests do.
  std::string text = unreadable ? std::string(3, '\x7F') : std::string(sample);
  std::replace(text.begin(), text.end(), '\0', '\x7F');
  return Resolve(content, extension, text);
}

}  // namespace

int FileTypeOfSample(std::string_view sample, const std::string& Fname) {
  // The sample is cut to 200 bytes here, so both entry points examine the same span.
  return Classify(sample.substr(0, kSampleBytes), false, Fname);
}

int FileType(const std::string& Fname) {
  std::string buffer(kReadBytes, '\0');
  size_t got = 0;
  bool unreadable = true;
  int fd = ::open(Fname.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    unreadable = false;
    // read may return fewer bytes than asked, so the loop continues until 1000 bytes or end of
    // file. EINTR is retried. Any other error marks the file unreadable, even after a partial
    // read.
    while (got < kReadBytes) {
      ssize_t n = ::read(fd, buffer.data() + got, kReadBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) unreadable = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  // "XXX" matches no signature, and the three zero bytes, seen as 127s, pass no test, so the
  // content is Unknown and the name decides. An unreadable report.pdf gives 19. An unreadable
  // letter.txt gives 23, because three flagged bytes out of three fail checktext.
  if (unreadable) return Classify("XXX", true, Fname);
  // A file shorter than 200 bytes is examined whole. An empty file gives an empty sample, which
  // skips the signatures.
  return Classify(std::string_view(buffer).substr(0, std::min(got, kSampleBytes)), false, Fname);
}

std::string FTypeNameShort(int ft) {
  const TypeRow* row = Row(ft);
  return row ? std::string(row->shortName) : std::string();
}

std::string FTypeEXTN(int ft) {
  const TypeRow* row = Row(ft);
  return row ? std::string(row->canonical) : std::string();
}

std::string FTypeext(int ft) {
  const TypeRow* row = Row(ft);
  return row ? std::string(row->extensions) : std::string();
}

bool checkXML(std::string_view data) {
  // Either a closing or self-closing tag pair anywhere in the text, or an XML declaration, is
  // enough.
  return ContainsLiteral(data, "></") || ContainsLiteral(data, "/><") || ContainsText(data, "<?xml");
}

bool checkCDA(std::string_view data) { return checkXML(data) && ContainsText(data, "hl7-org:v3"); }

bool CheckPIT(std::string_view data) {
  // Both must hold: "001" starts the text or a CR LF line, and "002" starts a later line. For
  // example "001 LAB\r\n002 ..." passes.
  if (!BeginsOrFollowsCrLf(data, "001")) return false;
  size_t lf = data.find('\n');
  // "002" is also accepted right after the first LF, even when that line ends with a lone LF.
  std::string_view afterLf = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
  return afterLf.substr(0, 3) == "002" || ContainsLiteral(data, "\r\n002");
}

bool CheckHL7(std::string_view data) {
  for (std::string_view seg : {"MSH|"sv, "FSH|"sv, "FHS|"sv, "BSH|"sv}) {
    if (BeginsOrFollowsCrLf(data, seg)) return true;
  }
  return false;
}

bool checkEML(std::string_view data) {
  std::string lower = LowerCase(data);
  // These are plain substrings of the lower-cased text, not header names at a line start.
  for (std::string_view s : {"mime"sv, "from:"sv, "to:"sv, "subject:"sv}) {
    if (ContainsLiteral(lower, s)) return true;
  }
  return false;
}

bool checkHTM(std::string_view data) {
  std::string lower = LowerCase(data);
  for (std::string_view s : {"<htm"sv, "<body"sv, "<head"sv, "<script"sv, "<font"sv, "<b>"sv}) {
    if (ContainsLiteral(lower, s)) return true;
  }
  return false;
}

bool checktext(std::string_view data, size_t lData) {
  size_t examined = std::min(lData, data.size());
  size_t count = 0;
  for (size_t i = 0; i < examined; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Byte 0, tab, LF, VT, FF and CR are not counted. In Classify, zero bytes have already become
    // 127, so they do count there.
    if ((c >= 1 && c <= 8) || (c >= 14 && c <= 31) || c >= 127) ++count;
  }
  if (count == 0 || lData == 0) return true;
  // The count is divided by lData, not by the bytes examined. With 200 bytes, 10 flagged gives
  // exactly 0.05 and passes, while 11 gives 0.055 and fails.
  return static_cast<double>(count) / static_cast<double>(lData) <= 0.05;
}

bool checktext(std::string_view data) { return checktext(data, data.size()); }

std::string HL7Version(std::string_view Data) {
  // Uses the first "MSH|" anywhere in the text. The header ends at the next CR, so a header ended
  // by LF alone gives an empty key.
  size_t start = Data.find("MSH|");
  if (start == std::string_view::npos) return {};
  size_t end = Data.find('\r', start + 4);
  if (end == std::string_view::npos) return {};
  // Rebuilt from "MSH|" so that field 1 is "MSH" and field 2 holds the encoding characters. Field
  // n is then MSH-n, for example 9 for the message type.
  std::string header = "MSH|" + std::string(Data.substr(start + 4, end - start - 4));

  // MSH-12 is a composite (version ID ^ internationalisation code ^
  // international version ID, as in "2.4^AUS&&ISO3166_1^HL7AU-OO-201701"):
  // the key names the HL7 version ID, its first component.
  const std::string encoding = field(header, '|', 2);
  // The component separator is the first encoding character, or '^' when MSH-2 is empty.
  const char component = encoding.empty() ? '^' : encoding[0];
  std::string version = Trim(field(field(header, '|', 12), component, 1));
  std::string messageType = field(header, '|', 9);

  std::string subtype;
  // Type and subtype are found anywhere in MSH-9: "ORU^R01" gives ORU and R01.
  if (ContainsText(messageType, "O01")) {
    subtype = "O01";
  } else if (ContainsText(messageType, "R01")) {
    subtype = "R01";
  }
  std::string type;
  if (ContainsText(messageType, "ORM")) {
    type = "ORM";
  } else if (ContainsText(messageType, "ORU")) {
    type = "ORU";
  }

  // These markers are searched in the whole text, not only the header, and the first in this order
  // wins.
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"|ED|PDF^", "PDF"},   {"|ED|TIFF^", "TIFF"}, {"|ED|JPG^", "JPG"}, {"|FT|XML^", "XML"},
      {"|FT|HTML^", "HTML"}, {"|ED|RTF^", "RTF"},   {"|FT|PIT^", "PIT"}, {"|FT|TXT^", "TXT"},
  };
  std::string kind;
  for (const auto& [marker, name] : kKinds) {
    if (ContainsText(Data, marker)) {
      kind = name;
      break;
    }
  }

  std::string revision;
  if (!kind.empty()) {
    // The version is matched by containment, so "2.3.1" counts as 2.3. Any other version leaves
    // the revision empty even when a kind is found.
    if (version.find("2.3") != std::string::npos) {
      revision = "AS4700.2-2006";
    } else if (version.find("2.4") != std::string::npos) {
      revision = "AS4700.2-2007";
    }
  } else if (!subtype.empty()) {
    revision = "AS4700.2-2006";
  }

  std::string result = "HL7v" + version;
  if (!revision.empty()) result += "~" + revision;
  // Subtype and kind are appended only after a type. With version 2.4, "ADT^A01" gives just
  // "HL7v2.4", while ORU^R01 carrying "|ED|PDF^" gives "HL7v2.4~AS4700.2-2007~ORU_R01~PDF".
  if (!type.empty()) {
    result += "~" + type;
    if (!subtype.empty()) result += "_" + subtype;
    if (!kind.empty()) result += "~" + kind;
  }
  return result;
}

}  // namespace velora
