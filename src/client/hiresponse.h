// Reading HI Service exchanges: tmarloAHIDResponse takes one exchange log
// entry of the client thread (request, marker, response), classifies the
// outcome (found, not found, fault, refused certificate, not a SOAP reply),
// extracts the HPI-Os and result fields reported, and writes one line per
// exchange to the hourly HI lookup log through a log writer.
//
// HI lookup log: defaultLogFolder() + "MARLO_ORVALE_ID_LOGS/" + "yyyymm/" +
// "dd-hh-HI.log", one file per hour, a TAB-separated header line and one line
// of ten TAB-separated columns per exchange. Raw exchanges are kept in its
// "responses/" sub-folder, one "<GUID>.xml" file each.
//
// Threads: a tmarloAHIDResponse belongs to the thread that uses it (the main
// thread); the log writer it is given is shared and thread-safe.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "common/common.h"
#include "common/logger.h"

namespace velora {

// Outcome of one HI Service exchange.
enum THIResponseType : int {
  hirSuccess,
  hirFault,
  hiNotFound,
  hiInternalError,
  hiNonSoapRequest,
  hiNonSoapResponse,
  hiUnknown,
  hiUnauthorisedCert,
  hiForbidden
};

// The outcome's text ("OK: Results were received from HI service", ...);
// "ERROR:Unknown outcome..." for a value outside the enumeration.
std::string getOutcomeText(THIResponseType outcome);

// Namespaces read in HI Service messages.
inline constexpr std::string_view kHICommonCoreNamespace =
    "http://ns.electronichealth.net.au/hi/xsd/common/CommonCoreElements/3.0";
inline constexpr std::string_view kHISearchOrganisationNamespace =
    "http://ns.electronichealth.net.au/hi/xsd/providermessages/SearchOrganisation/3.2.0";
inline constexpr std::string_view kHIReadOrganisationNamespace =
    "http://ns.electronichealth.net.au/hi/xsd/providermessages/ReadOrganisation/3.2.0";
inline constexpr std::string_view kSoap12Namespace = "http://www.w3.org/2003/05/soap-envelope";

// Header line of every HI lookup log file.
inline constexpr std::string_view kHILogHeader =
    "HI_Timestamp\tSOAP_OPERATION\tUSER\tSOURCE_OF_REQUEST\tREQUESTING_HPIO\tCONTRACTED_HPIO\t"
    "REQUEST#\tRESPONSE#\tHI_VERSION\tHPIOS_OR_MESSAGE";

// defaultLogFolder() + "MARLO_ORVALE_ID_LOGS/".
std::string HILogFolder();
// The HI lookup log file for the local time t: HILogFolder() + "yyyymm/dd-hh-HI.log".
std::string HILogFileName(TDateTime t);
// HILogFolder() + "responses/": the raw exchanges.
std::string HIResponsesFolder();

// Points a log writer at the HI lookup log: its header line and its hourly
// file name. Call before the writer's first line.
void UseHILogFiles(tvlLoggingThread& logger);

class tmarloAHIDResponse {
 public:
  // logger: the HI lookup log writer (borrowed, may be null; see TestMode).
  // A logger given here is pointed at the HI lookup log files.
  explicit tmarloAHIDResponse(tvlLoggingThread* logger = nullptr);
  tmarloAHIDResponse(const tmarloAHIDResponse&) = delete;
  tmarloAHIDResponse& operator=(const tmarloAHIDResponse&) = delete;

  // The operation of the last exchange ("searchHIProviderDirectoryForOrganisation").
  const std::string& Action() const { return fAction; }
  const std::string& RequestMessage() const { return fRequestmessage; }
  const std::string& ResponseMessage() const { return fResponseMessage; }
  const std::string& InitiatingHPIO() const { return fInitiatingHPIO; }
  void setInitiatingHPIO(const std::string& v) { fInitiatingHPIO = v; }
  // Where requests come from ("Desktop Client", "Command Line").
  const std::string& RequestSource() const { return fRequestSource; }
  void setRequestSource(const std::string& v) { fRequestSource = v; }
  tvlLoggingThread* Logger() const { return fLoggingThread; }
  // Also points the writer at the HI lookup log files (see UseHILogFiles).
  void setLogger(tvlLoggingThread* v);
  THIResponseType Outcome() const { return fOutcome; }
  // Fault details (one "name:value" line per fault field) or the raw text of
  // an unusable message.
  const std::string& ErrorMessage() const { return fErrorMessage; }
  // When true a missing logger is tolerated.
  bool TestMode() const { return fTestMode; }
  void setTestMode(bool v) { fTestMode = v; }

  // Takes a whole exchange log entry: the request is the text before
  // "<!-- END OF REQUEST, RESPONSE TO FOLLOW-->", the response the text after
  // it. Classifies it (CheckOutcome) and writes its line to the log. Throws
  // std::runtime_error "Logging thread not assigned, cant continue" without a
  // logger unless TestMode (the outcome is set first).
  void setSoapExchange(const std::string& text);
  // Reads a file holding one exchange log entry: hiUnknown when the file does
  // not exist, hiInternalError when it cannot be read.
  void setSoapExchangeFile(const std::string& fileName);
  // Reads the whole stream (from its current position) as the exchange.
  void setSoapExchangeStream(std::istream& stream);

  // Sets the outcome from the current request and response and returns the
  // log line (ten TAB-separated columns; a reply that is not SOAP and not a
  // refusal ends after the sixth).
  std::string CheckOutcome();

  // The HPI-Os the response reports (search or read), each the last 16
  // characters of an hpioNumber, each followed by CR LF.
  std::string HPIOsReported() const;
  // The result fields of the response: "path=description<TAB>value" lines.
  std::string HPIOSummary() const;
  std::string OutComeText() const { return getOutcomeText(fOutcome); }
  // The last log line with its TABs and ";" as line breaks, runs of breaks
  // collapsed, as CR LF lines.
  std::string LogEntry() const;

 private:
  void WriteLogLine(const std::string& line);

  std::string fAction;
  std::string fRequestmessage;
  std::string fResponseMessage;
  std::string fInitiatingHPIO;
  std::string fRequestSource;
  tvlLoggingThread* fLoggingThread = nullptr;
  THIResponseType fOutcome = hiUnknown;
  std::string fErrorMessage;
  bool fTestMode = false;
  std::string fLogLine;  // the last CheckOutcome line
};

}  // namespace velora
