// The fixed tables of message texts, codes and namespaces.
#include "common/constants.h"

#include <mutex>
#include <shared_mutex>

namespace velora {

// The position of each entry is its message number, so an entry may be reworded but not inserted
// or removed without renumbering every caller. Entry 0 holds the language code. The empty strings
// at 13 and 31 to 38 keep the later numbers in place, and the 51 entries make 50 the highest
// number.
const std::vector<std::string> VL_SMD_ERRORS = {
    "en",
    "VELORA SMD SERVER",
    "VELORA SMD Client",
    "and",
    "OK",
    "ERROR",
    "found",
    "not",
    "UNKNOWN",
    "FAULT",
    "The \"Datatypes\" configuration could not be loaded",
    "A request for updates failed",
    "The \"Interfaces\" configuration could not be loaded",
    "",
    "The requested message is missing",
    "A Faulty Request was received",
    "Private certificate stores P12",
    "Public certificate",
    "signing certificate",
    "encryption certificate",
    "Signature is valid",
    "Signature is NOT valid",
    "Document Signed",
    "Document is NOT signed",
    "WSS security headers",
    "Signature handlers",
    "Signature method Type",
    "Signature Type",
    "References are invalid",
    "Signature check has not been performed.",
    "Trust Certificate",
    "", "", "", "", "", "", "", "",  // 31 to 38
    "Certificate expected purpose was",
    "The certificate could not be loaded. Check Password",
    "The certificate is not suitable",
    "The certificates intended purpose is",
    "A signing certificate was expected",
    "An encryption certificate was expected",
    "Certificate did not contain a \"Subject Key Identifier\"",
    "Certificate does not comply with Service policy ",
    "Issued to",
    "Issued by",
    "Serial Number",
    "Subject Key ID",
};

// Number 0 is refused along with out-of-range numbers, so the language code in entry 0 is never
// returned as a message. The range test runs before the cast to size_t, so a negative number never
// reaches the index. VLMessageText(5) gives "ERROR", while 0, 51 and -1 give an empty string.
std::string VLMessageText(int n) {
  if (n < 1 || n >= static_cast<int>(VL_SMD_ERRORS.size())) return {};
  return VL_SMD_ERRORS[static_cast<size_t>(n)];
}

// There is one entry per THIRefType member, in the enum's order, so a kind's value indexes its
// texts directly: hirHPIO (2) gives "HPIO". hiMCRA and hiMCRATEST share one URI and differ only in
// their short name. A new enum member needs an entry at the same position.
const std::vector<RefTypeText> VL_REFTYPE_TEXT = {
    {"IHI", "http://ns.electronichealth.net.au/id/hi/ihi/1.0"},
    {"HPII", "http://ns.electronichealth.net.au/id/hi/hpii/1.0"},
    {"HPIO", "http://ns.electronichealth.net.au/id/hi/hpio/1.0"},
    {"RA", "http://ns.electronichealth.net.au/smd/id/ra"},
    {"RATEST", "http://ns.electronichealth.net.au/smd/id/ra"},
    {"UNKNOWN", ""},
    {"General", std::string(maker::kIdentityNamespace)},
};

// There are thirteen texts, one for each tvlCertificateTypes member in the same order, because
// certificatePurposeText indexes this table by the enum's value.
const std::vector<std::string> CERTIFICATE_PURPOSE_TEXT = {
    "Empty",
    "Public Signing",
    "Public Encryption",
    "Any Public function",
    "Private Signing",
    "Private Encryption",
    "Any Private function",
    "Client Authentication",
    "Server Authentication",
    "Client Signing, Encryption and Authentication",
    "Server Signing, Encryption and Authentication",
    "Client and Server Signing, Encryption and Authentication",
    "Any purpose",
};

// A value past the end of the table gives an empty text instead of reading beyond it; vlPrivateEnc
// (5) gives "Private Encryption".
std::string certificatePurposeText(tvlCertificateTypes purpose) {
  size_t i = static_cast<size_t>(purpose);
  return i < CERTIFICATE_PURPOSE_TEXT.size() ? CERTIFICATE_PURPOSE_TEXT[i] : std::string();
}

// Each line is name=reason. The enum value is passed straight to getIndexedStringPair as the
// index, so the line order and the TSOAP_FAULT_CODES order must stay the same.
const std::vector<std::string> SOAP_FAULT_CODES = {
    "VersionMismatch=The faulting node found an invalid element information item instead of the "
    "expected Envelope element information item. The namespace, local name or both did not match "
    "the Envelope element information item required by this recommendation",
    "MustUnderstand=A fault occurred at the indicated node because the node was not understood as "
    "required by a SOAP mustUnderstand attribute information item",
    "DataEncodingUnknown=A SOAP header block or SOAP body child element information item targeted "
    "at the faulting SOAP node is scoped (refer to SOAP encodingStyle Attribute) with a data "
    "encoding that the faulting node does not support.",
    "Sender=The message was incorrectly formed or did not contain the appropriate information in "
    "order to succeed.  The message is not to be resent without change",
    "Receiver=The message could not be processed for reasons attributable to the processing of the "
    "message rather than to the contents of the message itself.  The message could succeed if "
    "resent at a later point in time",
};

// sfcNone is not looked up, because the table has no line for it, so both parts stay empty. The
// "env:" prefix is added in every case, so sfcNone yields the name "env:" with an empty value.
TtextValuePair getSoapErrorCode(TSOAP_FAULT_CODES code) {
  TtextValuePair pair;
  if (code != sfcNone) pair = getIndexedStringPair(static_cast<int>(code), SOAP_FAULT_CODES);
  pair.Name = "env:" + pair.Name;
  return pair;
}

// Each line is code=text in the form the name=value helpers read: ValueFor or IndexOfName on this
// list find the first line whose code matches, ignoring case.
const std::vector<std::string> DEFAULT_EHEALTH_STDERRORS = {
    "servicePermanentUnavailable=This error indicates that a permanent problem has occurred in the "
    "service provider program. This error indicates that the operation did not succeed. The "
    "operation will not succeed if it is retried.",
    "serviceTemporaryUnavailable=This error indicates that a temporary problem has occurred in the "
    "service provider program. This error indicates that the operation did not succeed. The "
    "operation might succeed if it is retried at a different time.",
    "certificateSkiMissing=A certificate used does not have a Subject Key Identifier.",
    "certificateKeyUsage=A certificate used has an unacceptable Key Usage extension.",
    "certificateUnidentified=A certificate used could not be identified by the receiver.",
    "invalidCredentials=The credentials cannot be used because they are not valid. This includes "
    "expired and revoked credentials.",
    "notAuthenticated=The service invoker can be identified but not successfully authenticated.",
    "notAuthorized=The service invoker has been successfully authenticated, but is not authorized "
    "to invoke the Web service operation with the given set of parameters.",
    "badParam=The parameters provided to the service are incorrect.",
    "badlyFormedMsg=The SOAP request did not contain the expected message format. This error "
    "indicates that syntax of the SOAP request was not correct. This means it did not match the "
    "service speci" "fication.",  // the published text, byte for byte
    "badTimestamp=The WS-Security Created timestamp is missing or has the wrong format.",
    "badSignature=The SOAP request has not been signed, or is signed incorrectly.",
    "badEncryption=The SOAP request has not been encrypted, or is encrypted incorrectly.",
    "badSigEncOrder=The SOAP request was encrypted before it was signed (when it should have been "
    "signed and then encrypted).",
    "badCertificateTransmitted=The certificates for signing and/or encrypting are not correctly "
    "referenced in the SOAP request.",
    "badWsaAction=The WS-Addressing Action element is missing or has an incorrect value.",
    "badWsaMessageId=The WS-Addressing MessageId element is missing or has an incorrect value.",
    "badWsaTo=The WS-Addressing To element is missing.",
    "badAlgorithmDataEncryption=The symmetric algorithm used for encrypting the data is not "
    "acceptable.",
    "badAlgorithmKeyEncryption=The algorithm used for encrypting the symmetric key is not "
    "acceptable.",
    "badAlgorithmC14N=The algorithm used for canonicalizing the data is not acceptable.",
    "badAlgorithmDigest=The algorithm used for calculating the digest is not acceptable.",
    "badAlgorithmSignature=The algorithm used for signing is not acceptable.",
};

// Each line binds a prefix to its namespace URI in name=value form, so
// ValueFor(DEFAULT_XML_NAMESPACES, "env") gives the SOAP 1.2 envelope URI.
const std::vector<std::string> DEFAULT_XML_NAMESPACES = {
    "xml=http://www.w3.org/XML/1998/namespace",
    "xs=http://www.w3.org/2001/XMLSchema",
    "env=http://www.w3.org/2003/05/soap-envelope",
    "nse=http://ns.electronichealth.net.au/wsp/xsd/StandardError/2010",
    "wsa=http://www.w3.org/2005/08/addressing",
};

const std::vector<std::string> UNDERSTOOOD_MESSAGES = {
    "Action http://www.w3.org/2005/08/addressing=*",
    "To http://www.w3.org/2005/08/addressing=*",
};

// The switch has no default, so srtNone and any value outside the enum fall through to the empty
// result.
std::string SoapRoleURI(TSOAP_ROLES role) {
  switch (role) {
    case srtNext:
      return "http://www.w3.org/2003/05/soap-envelope/role/next";
    case srtUltimate:
      return "http://www.w3.org/2003/05/soap-envelope/role/ultimateReceiver";
    case srtNone:
      break;
  }
  return {};
}

// Vendor identifier in the HI Service form: three capitals, five digits.
const std::string CURRENT_VENDOR_ID = "VLR00001";
const std::string CURRENT_PRODUCT_NAME = "MARLO ORVALE ID MODULE";
const std::string CURRENT_PRODUCT_VERSION = "201212";
// This is built from maker::kDomain, a constexpr view, so its initialisation does not depend on
// any other global being constructed first. The "General" entry of VL_REFTYPE_TEXT relies on the
// same property.
const std::string CURRENT_USER_DOMAIN = std::string(maker::kDomain);
const std::string CURRENT_USER_IDTYPE = "localpassword";
const std::string CURRENT_USER_ID = "testuser";

namespace {
// The list is a function-local static created on first call, so it exists before any caller uses
// it. It has no lock, so LoadServiceCategories must finish before other threads read it.
std::vector<std::string>& CategoryList() {
  static std::vector<std::string> list;
  return list;
}
}  // namespace

// This returns a reference to the live list. A later LoadServiceCategories move-assigns new
// contents into it, which invalidates iterators taken before.
const std::vector<std::string>& CURRENT_SERVICE_CATEGORIES() { return CategoryList(); }

// Lines that are blank after trimming are dropped, and the rest are kept untrimmed. The whole list
// is assigned at the end, so a call naming a missing file clears any list loaded before.
void LoadServiceCategories(const std::string& path) {
  std::vector<std::string> lines;
  if (FileExists(path)) {
    for (auto& l : ReadAnsiLines(path)) {
      if (!Trim(l).empty()) lines.push_back(std::move(l));
    }
  }
  CategoryList() = std::move(lines);
}

// The first comma-separated field of each line and the uri are both trimmed and compared ignoring
// ASCII case, and the first matching line wins. For example, the line " cat-a ,Letters,,rtf" is
// returned for "CAT-A". Stored lines are never blank, so an empty answer always means no match.
std::string ServiceCategoryLine(std::string_view uri) {
  for (const auto& line : CategoryList()) {
    if (SameText(Trim(field(line, ',', 1)), Trim(uri))) return line;
  }
  return {};
}

}  // namespace velora
