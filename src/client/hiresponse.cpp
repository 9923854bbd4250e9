// Classification and logging of HI Service exchanges.
#include "client/hiresponse.h"

#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "common/constants.h"
#include "xml/textxml.h"

namespace velora {
namespace {

// The client's exchange text holds the request, then this marker, then the response. Without the
// marker the whole text is taken as the request and the response stays empty.
constexpr std::string_view kRequestMarker = "<!-- END OF REQUEST, RESPONSE TO FOLLOW-->";

// The value of a TextParseValues entry read by name: the text after the first
// TAB (the description comes before it).
std::string ValueOfEntry(const std::vector<std::string>& entries, std::string_view name) {
  // For example, an entry valued "Created\tX" yields "X". A value without a TAB is returned whole.
  const std::string value = ValueFor(entries, name);
  const size_t tab = value.find('\t');
  return tab == std::string::npos ? value : value.substr(tab + 1);
}

// A value as it may stand in one column of a log line: no TAB, line break or
// other control character (values come from the peer's reply).
std::string Column(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Every byte below 0x20 and DEL becomes a space, so "a\tb" turns into "a b". A peer's value
    // cannot add columns or lines to the log. Bytes from 0x80 up are kept.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// lowerText must already be lower-case. Each needle is lowered here, so the match is
// case-insensitive.
bool ContainsAnyLine(std::string_view lowerText, std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) {
    if (lowerText.find(LowerCase(line)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string getOutcomeText(THIResponseType outcome) {
  switch (outcome) {
    case hirSuccess:
      return "OK: Results were received from HI service";
    case hirFault:
      return "FAULT: The request to the HI service produced Service fault";
    case hiNotFound:
      return "NOT FOUND: No results were received from the HI service";
    case hiInternalError:
      return "ERROR: an internal (local) error occurred processing the message response";
    case hiNonSoapRequest:
      return "ERROR: a request was transmitted that was not properly formatted.";
    case hiNonSoapResponse:
      return "ERROR: a response received did not contain a HI Service message.";
    case hiUnknown:
      return "ERROR: Unknown - likely an error on this computer caused the program to fault.";
    case hiUnauthorisedCert:
      return "CREDENTIALS: The Signing certificate used was not authorised for use with the HI Service";
    case hiForbidden:
      return "CREDENTIALS: The Signing certificate used was expressly forbidden for use with the HI Service";
  }
  // This is reached only for a value outside the enumeration, since the switch has no default.
  return "ERROR:Unknown outcome...";
}

std::string HILogFolder() { return defaultLogFolder() + "MARLO_ORVALE_ID_LOGS/"; }

std::string HILogFileName(TDateTime t) {
  return HILogFolder() + FormatDateTime("yyyymm", t) + "/" + FormatDateTime("dd-hh", t) + "-HI.log";
}

std::string HIResponsesFolder() { return HILogFolder() + "responses/"; }

void UseHILogFiles(tvlLoggingThread& logger) {
  logger.LogFileHeader = std::string(kHILogHeader);
  // The file name is recomputed from Now() each time the writer asks, which gives one file per
  // local hour.
  logger.onLogFilename = [](std::string& fileName) { fileName = HILogFileName(Now()); };
}

tmarloAHIDResponse::tmarloAHIDResponse(tvlLoggingThread* logger) { setLogger(logger); }

void tmarloAHIDResponse::setLogger(tvlLoggingThread* v) {
  fLoggingThread = v;
  if (fLoggingThread != nullptr) UseHILogFiles(*fLoggingThread);
}

void tmarloAHIDResponse::setSoapExchange(const std::string& text) {
  // Every per-exchange field is cleared. fOutcome is not, but every path of CheckOutcome sets it.
  fAction.clear();
  fRequestmessage.clear();
  fResponseMessage.clear();
  fErrorMessage.clear();
  const size_t marker = text.find(kRequestMarker);
  if (marker == std::string::npos) {
    fRequestmessage = text;
  } else {
    fRequestmessage = text.substr(0, marker);
    fResponseMessage = text.substr(marker + kRequestMarker.size());
  }
  // The line is stored before it is written, so LogEntry still has it when WriteLogLine throws.
  fLogLine = CheckOutcome();
  WriteLogLine(fLogLine);
}

void tmarloAHIDResponse::setSoapExchangeFile(const std::string& fileName) {
  fOutcome = hiUnknown;
  // A missing file returns with only the outcome reset; the previous messages and log line stay.
  if (!FileExists(fileName)) return;
  std::string text;
  try {
    text = ReadFileBytes(fileName);
  } catch (const std::exception& e) {
    fOutcome = hiInternalError;
    fErrorMessage = e.what();
    return;
  }
  setSoapExchange(text);
}

void tmarloAHIDResponse::setSoapExchangeStream(std::istream& stream) {
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  setSoapExchange(text);
}

std::string tmarloAHIDResponse::CheckOutcome() {
  const std::string requestHeader = TextParseNode("Header", kSoap12Namespace, fRequestmessage);
  const std::string responseHeader = TextParseNode("Header", kSoap12Namespace, fResponseMessage);

  // A request with no SOAP 1.2 Header still gets ten columns. They are the timestamp,
  // VLMessageText(8) as the operation, an empty user, the source and the HPI-O, four empty
  // columns, and VLMessageText(9) with the outcome text.
  if (requestHeader.empty()) {
    fOutcome = hiNonSoapRequest;
    fErrorMessage = fRequestmessage;
    return UTCTimestamp(Now()) + "\t" + VLMessageText(8) + "\t\t" + Column(fRequestSource) + "\t" +
           Column(fInitiatingHPIO) + "\t\t\t\t\t" + VLMessageText(9) + "-" + getOutcomeText(fOutcome);
  }

  const std::vector<std::string> request = SplitLines(TextParseValues(requestHeader));
  std::string operation = ValueOfEntry(request, "Action");
  // The Action URL is cut to its last "/"-part and truncated at "Request". For example,
  // "…/searchHIProviderDirectoryForOrganisationRequest" becomes
  // "searchHIProviderDirectoryForOrganisation".
  if (size_t slash = operation.rfind('/'); slash != std::string::npos) operation.erase(0, slash + 1);
  if (size_t cut = operation.find("Request"); cut != std::string::npos) operation.erase(cut);
  fAction = operation;
  const std::vector<std::string> userValues =
      SplitLines(TextParseValues(TextParseNode("user", kHICommonCoreNamespace, fRequestmessage)));
  const std::string user = ValueOfEntry(userValues, "id");
  std::string time = ValueOfEntry(request, "Created");
  if (time.empty()) time = UTCTimestamp(Now());
  const std::string contracted = ValueOfEntry(request, "hpio");
  std::string line;
  // These are the first six columns, each followed by a TAB, as kHILogHeader orders them.
  for (const std::string& column :
       {time, operation, user, fRequestSource, fInitiatingHPIO, contracted}) {
    line += Column(column) + "\t";
  }

  if (!responseHeader.empty()) {
    // An unqualified lower-case "fault" is tried before the SOAP 1.2 Fault.
    std::string fault = TextParseNode("fault", "", fResponseMessage);
    if (fault.empty()) fault = TextParseNode("Fault", kSoap12Namespace, fResponseMessage);
    if (!fault.empty()) {
      std::string faultText;
      for (const std::string& entry : SplitLines(TextParseValues(fault))) {
        const std::string name = NameOf(entry);
        if (name.empty() || entry.find('=') == std::string::npos) continue;
        std::vector<std::string> one = {entry};
        // A one-entry vector makes ValueOfEntry read only this entry's value.
        faultText += Column(name) + ":" + Column(ValueOfEntry(one, name)) + ";";
      }
      fErrorMessage.clear();
      // Only the message shown turns each ";" into CR LF; the log line keeps the ";" separators.
      for (char c : faultText) {
        if (c == ';') {
          fErrorMessage += "\r\n";
        } else {
          fErrorMessage += c;
        }
      }
      fOutcome = hirFault;
      // The three TABs leave the request, response and version columns empty.
      return line + "\t\t\t" + VLMessageText(9) + faultText;
    }
    const std::vector<std::string> response = SplitLines(TextParseValues(responseHeader));
    line += Column(ValueOfEntry(response, "MessageID")) + "\t" +
            Column(ValueOfEntry(response, "RelatesTo")) + "\t" +
            Column(ValueOfEntry(response, "productVersion")) + "\t";
    std::string found;
    for (const std::string& hpio : SplitLines(HPIOsReported())) found += Column(hpio) + ",";
    if (!found.empty()) {
      fOutcome = hirSuccess;
      return line + found;
    }
    fOutcome = hiNotFound;
    return line + "NOT FOUND";
  }

  // Not a SOAP reply: the service's gateway refuses certificates with plain pages.
  const std::string lower = LowerCase(fResponseMessage);
  // Forbidden is tested first, so a page matching both lists is classed hiForbidden.
  if (ContainsAnyLine(lower, {"Forbidden", "Code: 0x38cf0427"})) {
    fOutcome = hiForbidden;
  } else if (ContainsAnyLine(lower, {"Login Required", "Code: 0x38cf0425", "Unauthorized"})) {
    fOutcome = hiUnauthorisedCert;
  } else {
    fErrorMessage = fResponseMessage;
    fOutcome = hiNonSoapResponse;
    // Here the line ends after the sixth column with no outcome text, and the whole page becomes
    // the error message.
    return line;
  }
  return line + "\t\t\t" + getOutcomeText(fOutcome);
}

void tmarloAHIDResponse::WriteLogLine(const std::string& line) {
  if (fLoggingThread != nullptr) {
    fLoggingThread->LogEvent(line, true);
    return;
  }
  // With TestMode on and no logger, the line is simply not written.
  if (!fTestMode) throw std::runtime_error("Logging thread not assigned, cant continue");
}

std::string tmarloAHIDResponse::HPIOsReported() const {
  std::string out;
  for (std::string_view ns : {kHISearchOrganisationNamespace, kHIReadOrganisationNamespace}) {
    // Without a declaration the scanner would take unprefixed elements of
    // any namespace.
    if (fResponseMessage.find(ns) == std::string::npos) continue;
    const std::string nodes = TextParseNode("hpioNumber", ns, fResponseMessage);
    for (const std::string& entry : SplitLines(TextParseValues(nodes, kTvoNoDescription))) {
      if (!SameText(NameOf(entry), "hpioNumber")) continue;
      std::string value = Trim(ValueOf(entry));
      if (value.empty()) continue;
      // Only the last 16 characters are kept, so a 20-character value loses its first 4.
      if (value.size() > 16) value.erase(0, value.size() - 16);
      out += value + "\r\n";
    }
  }
  return out;
}

std::string tmarloAHIDResponse::HPIOSummary() const {
  std::string out;
  const std::pair<std::string_view, std::string_view> results[] = {
      {"searchHIProviderDirectoryForOrganisationResult", kHISearchOrganisationNamespace},
      {"readProviderOrganisationResult", kHIReadOrganisationNamespace}};
  for (const auto& [name, ns] : results) {
    // The same namespace presence check as HPIOsReported, for the same reason.
    if (fResponseMessage.find(ns) == std::string::npos) continue;
    const std::string node = TextParseNode(name, ns, fResponseMessage);
    if (!node.empty()) out += TextParseValues(node, kTvoIncludePath);
  }
  return out;
}

std::string tmarloAHIDResponse::LogEntry() const {
  std::string out;
  std::string piece;
  // Empty pieces are skipped, so runs of separators from empty columns collapse into one break.
  auto flush = [&] {
    if (!piece.empty()) out += piece + "\r\n";
    piece.clear();
  };
  for (char c : fLogLine) {
    if (c == '\t' || c == ';' || c == '\r' || c == '\n') {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return out;
}

}  // namespace velora
