// File type detection: classifies a document by its first bytes and by its
// name extension, and names the types. The sending side chooses the service
// category by the type, the receiving side the extension of a delivered
// payload. All functions are pure apart from reading the file and may be
// called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velora {

// Type numbers of the file-type table.
enum TvlFileType : int {
  vlftUnresolved = -1,  // content and extension cannot be reconciled
  vlftEXE = 1,
  vlftYRMsg = 2,
  vlftRTF = 3,
  vlftTXT = 4,
  vlftMSWord = 5,
  vlftMSExcel = 6,
  vlftHTML = 7,
  vlftBMP = 8,
  vlftGIF = 9,
  vlftJPG = 10,
  vlftPNG = 11,
  vlftTIFF = 12,
  vlftPCX = 13,
  vlftPIT = 14,
  vlftHL7 = 15,
  vlftZIP = 16,
  vlftWIP = 17,
  vlftYRTrack = 18,
  vlftPDF = 19,
  vlftEML = 20,
  vlftXML = 21,
  vlftCDA = 22,
  vlftUnknown = 23,
};

// Type number (1-23) of the file, or -1 when its content and its extension
// cannot be reconciled. Reads at most the first 1,000 bytes (examines 200); an
// unreadable or missing file has no content type and is judged by its name.
// Never throws.
int FileType(const std::string& Fname);

// The same decision for a sample already in memory (the file's first bytes)
// and the file's name; FileType reads the sample and calls this.
int FileTypeOfSample(std::string_view sample, const std::string& Fname);

// Short name ("HL7", "PDF", ...) and canonical extension (".hl7", ...) of a
// type; empty for numbers outside the table, for 20 and for 23's extension.
std::string FTypeNameShort(int ft);
std::string FTypeEXTN(int ft);
// The ";"-separated extension list of a type; empty outside the table.
std::string FTypeext(int ft);

// HL7 summary key used to look up the service category, for example
// "HL7v2.3.1~AS4700.2-2006~ORU_R01~PDF": "HL7v" + the HL7 version ID (the
// first component of MSH-12, so "2.4^AUS&&ISO3166_1^HL7AU-OO-201701" gives
// "2.4"), the profile revision, the message type and the embedded document
// kind. Empty when the text has no "MSH|" segment ended by a carriage return.
std::string HL7Version(std::string_view Data);

// Content tests. Each takes a text of one character per byte.
bool checkXML(std::string_view data);
bool checkCDA(std::string_view data);
bool CheckPIT(std::string_view data);
bool CheckHL7(std::string_view data);
bool checkEML(std::string_view data);
bool checkHTM(std::string_view data);
// Plain text unless more than 5 % of the first lData bytes are control codes
// (1-8, 14-31) or bytes 127-255. The one-argument form examines the whole text.
bool checktext(std::string_view data, size_t lData);
bool checktext(std::string_view data);

}  // namespace velora
