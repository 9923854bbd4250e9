// Fixed vocabulary shared across the node: numbered message texts, identifier
// types, certificate purposes, SOAP fault codes, e-health standard errors,
// default namespaces, understood headers, HI product values, the maker's own
// domain, and the service-category list loaded at start-up.
// The tables are immutable; the service-category list is loaded once at
// start-up (LoadServiceCategories) and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace velora {

// Certificate purposes, in the order of their display texts.
enum tvlCertificateTypes {
  vlEmpty, vlPublicSign, vlPublicEnc, vlPublicAny, vlPrivateSign, vlPrivateEnc, vlPrivateAny,
  vlClientAuthentication, vlServerAuthentication, vlClientAuthSignEncrypt,
  vlServerAuthSignEncrypt, vlClientandServerAuthSignEncrypt, vlAny
};

enum TSOAP_FAULT_CODES {
  sfcVersionMismatch, sfcMustUnderstand, sfcDataEncodingUnknown, sfcSender, sfcReceiver, sfcNone
};

enum TDEFAULT_XML_NAMESPACES { dxnXml, dxnEnv, dxnXs, dxnNse, dxnAdd, dxnNone };

enum TSOAP_ROLES { srtNext, srtUltimate, srtNone };

// Numbered message texts 0..50 (entry 0 is the language code).
extern const std::vector<std::string> VL_SMD_ERRORS;
// Entry n for 1 <= n <= 50, otherwise empty.
std::string VLMessageText(int n);

// Two texts per THIRefType member: short name and namespace URI.
struct RefTypeText {
  std::string name;
  std::string uri;
};
extern const std::vector<RefTypeText> VL_REFTYPE_TEXT;

extern const std::vector<std::string> CERTIFICATE_PURPOSE_TEXT;
std::string certificatePurposeText(tvlCertificateTypes purpose);

// name=reason lines in TSOAP_FAULT_CODES order (sfcNone has no line).
extern const std::vector<std::string> SOAP_FAULT_CODES;
// The fault-code pair with "env:" before its name; {"env:", ""} for sfcNone.
TtextValuePair getSoapErrorCode(TSOAP_FAULT_CODES code);

// code=text lines of the e-health standard errors.
extern const std::vector<std::string> DEFAULT_EHEALTH_STDERRORS;
// prefix=URI lines: xml, xs, env, nse, wsa.
extern const std::vector<std::string> DEFAULT_XML_NAMESPACES;
// "<local name> <namespace URI>=*" for each header that may be mustUnderstand.
extern const std::vector<std::string> UNDERSTOOOD_MESSAGES;

inline constexpr std::string_view SOAP_VALUE_CURRENT_LANGUAGE = "en";
inline constexpr TSOAP_ROLES CURRENT_SOAP_ROLE = srtNext;
std::string SoapRoleURI(TSOAP_ROLES role);  // SOAP 1.2 role URI, empty for srtNone

inline constexpr std::string_view NS_SOAP12_ENV = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view NS_SOAP11_ENV = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view NS_WSA = "http://www.w3.org/2005/08/addressing";
inline constexpr std::string_view NS_STDERROR =
    "http://ns.electronichealth.net.au/wsp/xsd/StandardError/2010";

// HI Service product header values; the product name is also the HTTP user agent.
extern const std::string CURRENT_VENDOR_ID;
extern const std::string CURRENT_PRODUCT_NAME;
extern const std::string CURRENT_PRODUCT_VERSION;
extern const std::string CURRENT_USER_DOMAIN;
extern const std::string CURRENT_USER_IDTYPE;
extern const std::string CURRENT_USER_ID;

// The maker's own domain: one place for every name derived from it.
namespace maker {
inline constexpr std::string_view kDomain = "velora-smd.com.au";
// Identity namespace URI (an http URI ending in "/id/").
inline constexpr std::string_view kIdentityNamespace = "http://ns.velora-smd.com.au/id/";
// Prefix of the node's own fault codes and response codes.
inline constexpr std::string_view kFaultCodePrefix = "vl";
inline constexpr std::string_view kResponseCodeNamespace = "http://ns.velora-smd.com.au/smd/response/";
// Namespace of the node's log documents.
inline constexpr std::string_view kLogNamespace = "http://ns.velora-smd.com.au/log/";
// Namespace of the node's HI lookup extensions.
inline constexpr std::string_view kHINamespace = "http://ns.velora-smd.com.au/hi/";
}  // namespace maker

// Service categories: one line per category, fields separated by ",":
// URI, free text, comment, default file extension.
const std::vector<std::string>& CURRENT_SERVICE_CATEGORIES();
// Replaces the list with the lines of the file; a missing file gives an empty list.
// Call once at start-up, before other threads read the list.
void LoadServiceCategories(const std::string& path);
// The line whose URI (field 1) equals uri without regard to case, or empty.
std::string ServiceCategoryLine(std::string_view uri);

}  // namespace velora
