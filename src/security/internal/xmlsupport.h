// Private helpers of the security module: one-time xmlsec start-up, owners for
// libxml2 and xmlsec handles, safe parsing, serialisation, the thread's last
// xmlsec error, Base64, and the certificate texts the signer and encryptor
// report. Every function is safe to call from any thread.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <xmlsec/buffer.h>
#include <xmlsec/keys.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlenc.h>

#include <memory>
#include <string>
#include <string_view>

#include "pki/ossl.h"
#include "security/security.h"
#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace velora::sec {

// Initialises libxml2, xmlsec and its OpenSSL backend once per process and
// routes xmlsec's error reports into the calling thread's last error. Also
// silences libxml2's error printing for the calling thread.
void EnsureXmlSecurity();

using XmlSecKeyPtr = std::unique_ptr<xmlSecKey, XmlDeleter<xmlSecKeyDestroy>>;
using XmlSecDSigCtxPtr = std::unique_ptr<xmlSecDSigCtx, XmlDeleter<xmlSecDSigCtxDestroy>>;
using XmlSecDSigRefCtxPtr =
    std::unique_ptr<xmlSecDSigReferenceCtx, XmlDeleter<xmlSecDSigReferenceCtxDestroy>>;
using XmlSecEncCtxPtr = std::unique_ptr<xmlSecEncCtx, XmlDeleter<xmlSecEncCtxDestroy>>;
using XmlSecBufferPtr = std::unique_ptr<xmlSecBuffer, XmlDeleter<xmlSecBufferDestroy>>;

// Parses XML from outside with the XML layer's safe parser; null with the
// reason in error on failure.
XmlDocPtr ParseXml(std::string_view bytes, std::string& error);

// The whole document as UTF-8 text, with its XML declaration.
std::string SerializeDocument(xmlDoc* doc);
// One node (and its subtree) as UTF-8 text, without reconciling namespaces.
std::string SerializeNode(xmlDoc* doc, xmlNode* node);

// Registers as XML IDs the attributes a reference may point at: unprefixed
// attributes named "id" in any letter case and wsu:Id. xml:id is registered by
// the parser. The first element with a given value keeps it.
void RegisterIds(xmlDoc* doc);

// Attribute value without namespace ("" when absent).
std::string AttributeValue(const xmlNode* node, const char* name);
// Namespace URI of an element ("" when none).
inline std::string NamespaceOf(const xmlNode* node) { return NodeNamespaceURI(node); }
// The local name of a node (its name without a prefix).
inline std::string LocalName(const xmlNode* node) { return ExtractNodeName(node); }
// First element child of node with that local name and namespace, or null.
xmlNode* ChildElement(xmlNode* node, std::string_view name, std::string_view ns);

// The first xmlsec error reported on this thread since the last reset: its
// reason code and a readable message. Reset before each library call.
struct XmlSecErrorInfo {
  int reason = 0;
  std::string message;
};
void ResetXmlSecError();
XmlSecErrorInfo LastXmlSecError();

// XML namespaces used by the signer and the encryptor.
inline constexpr const char* kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr const char* kXencNs = "http://www.w3.org/2001/04/xmlenc#";
inline constexpr const char* kExcC14N = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr const char* kWsuNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr const char* kWsseNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";

// A reference line "prefix:name namespace": the name before the first blank
// (its prefix dropped) and the namespace after it. No blank: an empty name.
struct ReferenceLine {
  std::string name;
  std::string ns;
};
ReferenceLine ParseReferenceLine(const std::string& line);
// The first element below (or at) from that the line names; null when none.
xmlNode* FindByLine(xmlNode* from, const ReferenceLine& line);

}  // namespace velora::sec
