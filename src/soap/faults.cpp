/*
 * Builds SOAP 1.2 fault replies as XML text. ReturnTextFault expands a dFormat envelope into a
 * parsed document and checks that its root is a SOAP 1.2 Envelope. It then finds or creates
 * env:Header, env:Body and env:Fault with the anonymous helpers and fills in the code, reason,
 * node, role and standard-error detail. Child reuses a matching element, so an envelope that
 * already holds a Body or Fault is extended rather than duplicated. The namespace helpers must run
 * before any element or "nse:" text that uses their prefixes.
 */
#include "soap/faults.h"

#include <libxml/tree.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "soap/payload.h"
#include "xml/xmldoc.h"
#include "xml/xmlutils.h"

namespace velora {

// Each line holds tab-separated fields: a nesting step, a node kind (E element, A attribute), a
// prefix, a local name and an optional value. Tags such as "<#wsa:MessageID>" are placeholders
// that are filled before the text is turned into XML.
const std::string_view BASE_SMD_SOAP_ENVELOPE =
    "+\tE\tenv\tEnvelope\t\r\n"
    "0\tA\txmlns\tenv\thttp://www.w3.org/2003/05/soap-envelope\r\n"
    "0\tA\txmlns\twsa\thttp://www.w3.org/2005/08/addressing\r\n"
    "+\tE\tenv\tHeader\r\n"
    "+\tE\twsa\tAction\t<#wsa:Action>\r\n"
    "-\tE\twsa\tTo\thttp://www.w3.org/2005/08/addressing/anonymous\r\n"
    "-\tE\twsa\tFrom\t<#wsa:from>\r\n"
    "-\tE\twsa\tReplyTo\t<#wsa:ReplyTo>\r\n"
    "-\tE\twsa\tFaultTo\t<#wsa:FaultTo>\r\n"
    "-\tE\twsa\tMessageID\turn:uuid:<#wsa:MessageID>\r\n"
    "-\tE\twsa\tRelatesTo\t<#wsa:RelatesTo>\r\n"
    "0\tA\t\"\"\tRelationshipType\thttp://www.w3.org/2005/08/addressing/reply\r\n"
    "-\tE\twsa\tReferenceParameters\t<#wsa:ReferenceParameters>\r\n"
    // Two levels up from the last header block: the Body is the Header's sibling.
    "--\tE\tenv\tBody";

namespace {

// Used for a not-understood header block whose line gives no namespace.
constexpr std::string_view kUnknownNamespace = "http://unknown.namespace.uri/";
constexpr std::string_view kVersionMismatchText = "SOAP Version not supported by Node.";
constexpr std::string_view kMustUnderstandText =
    "One or more mandatory SOAP header blocks not understood by Node.";
constexpr std::string_view kNoDetailText = "No additional specific detail.";

// Safe on null, so the result of xmlDocGetRootElement can be passed straight in.
bool IsElement(const xmlNode* node) { return node != nullptr && node->type == XML_ELEMENT_NODE; }

// The first element child with that local name in that namespace.
xmlNode* FindChild(xmlNode* parent, std::string_view localName, const xmlNs* ns) {
  // Matches on the namespace URI, not the prefix, so an element bound to the same URI under
  // another prefix is still found. Children without a namespace never match. ns must not be null.
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (IsElement(child) && ExtractNodeName(child) == localName && child->ns != nullptr &&
        XmlString(child->ns->href) == XmlString(ns->href)) {
      return child;
    }
  }
  return nullptr;
}

xmlNode* AppendChild(xmlNode* parent, std::string_view localName, xmlNs* ns) {
  // The string_view may not be NUL-terminated, so it is copied before it is handed to libxml2.
  const std::string name(localName);
  xmlNode* child = xmlNewDocNode(parent->doc, ns, XmlChars(name), nullptr);
  if (child == nullptr) throw std::bad_alloc();
  // A child that could not be attached is freed here so that it does not leak.
  if (xmlAddChild(parent, child) == nullptr) {
    xmlFreeNode(child);
    throw std::bad_alloc();
  }
  return child;
}

// The child of that name, created at the end of the children when missing.
xmlNode* Child(xmlNode* parent, std::string_view localName, xmlNs* ns) {
  if (xmlNode* found = FindChild(parent, localName, ns)) return found;
  return AppendChild(parent, localName, ns);
}

// Sets an element's text as it stands (no entity references are read in it).
void SetText(xmlNode* element, std::string_view text) {
  // Clearing with null first drops the old text and child nodes. The text is then added raw, so a
  // "&" is escaped on output.
  xmlNodeSetContent(element, nullptr);
  xmlNodeAddContentLen(element, reinterpret_cast<const xmlChar*>(text.data()),
                       static_cast<int>(text.size()));
}

void SetAttribute(xmlNode* element, const char* name, const std::string& value) {
  if (xmlSetProp(element, BAD_CAST name, XmlChars(value)) == nullptr) throw std::bad_alloc();
}

// A prefix that may be declared on env:NotUnderstood for another namespace.
bool UsablePrefix(const std::string& prefix, const xmlNs* env, const std::string& ns) {
  // The prefix must be a valid NCName, and the reserved xml and xmlns prefixes are refused.
  if (prefix.empty() || xmlValidateNCName(XmlChars(prefix), 0) != 0) return false;
  if (SameText(prefix, "xml") || SameText(prefix, "xmlns")) return false;
  // Rebinding the element's own prefix would move env:NotUnderstood out of its namespace.
  if (env->prefix != nullptr && XmlString(env->prefix) == prefix && XmlString(env->href) != ns) {
    return false;
  }
  return true;
}

// One env:NotUnderstood per non-empty line "qualified-name namespace".
void AddNotUnderstood(xmlNode* header, xmlNs* env, std::string_view list) {
  const std::vector<std::string> lines = SplitLines(list);
  for (size_t number = 0; number < lines.size(); ++number) {
    const std::string& line = lines[number];
    if (line.empty()) continue;
    std::string name = line;
    std::string prefix;
    std::string ns;
    const size_t space = line.find(' ');
    if (space != std::string::npos) {
      name = line.substr(0, space);
      ns = line.substr(space + 1);
      const size_t colon = name.find(':');
      if (colon != std::string::npos) prefix = name.substr(0, colon);
    }
    if (ns.empty()) ns = kUnknownNamespace;
    if (!UsablePrefix(prefix, env, ns)) {
      const std::string local = prefix.empty() ? name : name.substr(prefix.size() + 1);
      // The index counts skipped empty lines too, so each generated prefix is distinct within one
      // fault.
      prefix = "nu" + std::to_string(number);
      name = prefix + ":" + local;
    }
    xmlNode* block = AppendChild(header, "NotUnderstood", env);
    SetAttribute(block, "qname", name);
    // When the prefix is env's own, UsablePrefix already required the same URI, so the in-scope
    // env declaration serves and nothing is redeclared.
    if (!(env->prefix != nullptr && XmlString(env->prefix) == prefix)) {
      if (xmlNewNs(block, XmlChars(ns), XmlChars(prefix)) == nullptr) throw std::bad_alloc();
    }
  }
}

// env:Upgrade/env:SupportedEnvelope naming the SOAP 1.2 Envelope element.
void AddUpgrade(xmlNode* header, xmlNs* env) {
  xmlNode* supported = Child(Child(header, "Upgrade", env), "SupportedEnvelope", env);
  std::string prefix = env->prefix != nullptr ? XmlString(env->prefix) : std::string();
  // A qname needs a prefix, so an unprefixed env namespace gets "ns1" declared on
  // SupportedEnvelope for the envelope URI.
  if (prefix.empty()) {
    prefix = "ns1";
    if (xmlNewNs(supported, env->href, XmlChars(prefix)) == nullptr) throw std::bad_alloc();
  }
  SetAttribute(supported, "qname", prefix + ":Envelope");
}

// The namespace object for the SOAP 1.2 envelope namespace, declared as "env"
// on the envelope when the base message binds it to no prefix.
xmlNs* EnvelopeNamespace(xmlNode* envelope) {
  const std::string uri(NS_SOAP12_ENV);
  // A match that is only a default namespace (null prefix) cannot prefix the fault elements, so
  // "env" is then declared on the envelope.
  xmlNs* ns = xmlSearchNsByHref(envelope->doc, envelope, XmlChars(uri));
  if (ns != nullptr && ns->prefix != nullptr) return ns;
  ns = xmlNewNs(envelope, XmlChars(uri), BAD_CAST "env");
  // xmlNewNs returns null when the envelope already declares "env", here for another URI.
  if (ns == nullptr) throw std::runtime_error("The base message binds the prefix env to another namespace");
  return ns;
}

xmlNs* StandardErrorNamespace(xmlNode* envelope) {
  const std::string uri(NS_STDERROR);
  // Declared on the envelope so that the "nse:" text in SubCode/Value resolves anywhere in the
  // Fault.
  if (xmlNs* ns = xmlNewNs(envelope, XmlChars(uri), BAD_CAST "nse")) return ns;
  // "nse" is declared on the envelope already.
  xmlNs* ns = xmlSearchNs(envelope->doc, envelope, BAD_CAST "nse");
  if (ns == nullptr || XmlString(ns->href) != uri) {
    throw std::runtime_error("The base message binds the prefix nse to another namespace");
  }
  return ns;
}

}  // namespace

TtextValuePair getSMDSoapErrorCode(StandardErrorCodeType StdErrorCode) {
  // The enum value is the index into DEFAULT_EHEALTH_STDERRORS.
  return getIndexedStringPair(static_cast<int>(StdErrorCode), DEFAULT_EHEALTH_STDERRORS);
}

std::string ReturnTextFault(std::string_view BaseMessage, TSOAP_FAULT_CODES Errorcode,
                            StandardErrorCodeType ErrorType, std::string_view ErrorMessage,
                            std::string_view Node, TSOAP_ROLES Role) {
  // Each call replaces every "<#wsa:MessageID>" with a new identifier before the dFormat text
  // becomes XML.
  XmlDocPtr doc = ParseXml(getBaseSMDXMLDocument(BaseMessage));
  xmlNode* envelope = xmlDocGetRootElement(doc.get());
  if (!IsElement(envelope) || ExtractNodeName(envelope) != "Envelope" ||
      NodeNamespaceURI(envelope) != NS_SOAP12_ENV) {
    throw std::runtime_error("The base message of a fault is not a SOAP 1.2 envelope");
  }
  xmlNs* env = EnvelopeNamespace(envelope);
  std::string message(ErrorMessage);

  if (Errorcode == sfcVersionMismatch) {
    // The Upgrade block is added to the Header, which is created when the base message lacks one.
    AddUpgrade(Child(envelope, "Header", env), env);
    if (message.empty()) message = kVersionMismatchText;
  } else if (Errorcode == sfcMustUnderstand) {
    // The message is read as the list of blocks and then replaced by the fixed reason, so its text
    // appears only in the NotUnderstood attributes.
    AddNotUnderstood(Child(envelope, "Header", env), env, message);
    message = kMustUnderstandText;
  }

  // sectNone alone means no standard error. Every other value adds a SubCode and a Detail.
  const bool standard = ErrorType != sectNone;
  xmlNs* nse = standard ? StandardErrorNamespace(envelope) : nullptr;
  const TtextValuePair error = getSMDSoapErrorCode(ErrorType);

  xmlNode* fault = Child(Child(envelope, "Body", env), "Fault", env);
  xmlNode* code = Child(fault, "Code", env);
  SetText(Child(code, "Value", env), getSoapErrorCode(Errorcode).Name);
  if (standard) SetText(Child(Child(code, "SubCode", env), "Value", env), "nse:" + error.Name);

  xmlNode* reasonText = Child(Child(fault, "Reason", env), "Text", env);
  xmlNodeSetLang(reasonText, XmlChars(std::string(SOAP_VALUE_CURRENT_LANGUAGE)));
  // With a standard error the reason is its description, and the caller's message moves to
  // nse:message below.
  SetText(reasonText, standard ? std::string_view(error.Value) : std::string_view(message));

  if (!Node.empty()) SetText(Child(fault, "Node", env), Node);
  // An empty URI, as for srtNone, leaves env:Role out.
  const std::string role = SoapRoleURI(Role);
  if (!role.empty()) SetText(Child(fault, "Role", env), role);

  if (standard) {
    if (message.empty()) message = kNoDetailText;
    xmlNode* detail = Child(Child(fault, "Detail", env), "standardError", nse);
    SetText(Child(detail, "errorCode", nse), error.Name);
    SetText(Child(detail, "message", nse), message);
  }
  return DocumentXml(doc.get(), false);
}

std::string ReturnTextFault(TSOAP_FAULT_CODES Errorcode, StandardErrorCodeType ErrorType,
                            std::string_view ErrorMessage, std::string_view Node, TSOAP_ROLES Role) {
  // Uses the shared base envelope, whose placeholders other than the MessageID stay unfilled.
  return ReturnTextFault(BASE_SMD_SOAP_ENVELOPE, Errorcode, ErrorType, ErrorMessage, Node, Role);
}

}  // namespace velora
