// Values read from a parsed SOAP 1.2 envelope by the steps that act on a
// peer's request: the addressing headers from the envelope's Header, all else
// from its Body alone (the part a signature covers), each value whole, with
// the parser's reading of character references, CDATA sections and comments.
//
// The functions borrow the nodes they are given and never change them; the
// nodes they return belong to the caller's document. Pure; any thread.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// The envelope's Header or Body (part names the local name): the one child
// element of that name in the SOAP 1.2 envelope namespace of the document
// element, itself an Envelope in that namespace. Null when the document is
// no such envelope, or has no or several such children.
const xmlNode* SoapEnvelopePart(const xmlDoc* doc, std::string_view part);

// The child elements of parent with that local name and namespace URI, in
// document order.
std::vector<const xmlNode*> ChildElements(const xmlNode* parent, std::string_view name, std::string_view ns);
// The elements below top (top itself excluded) with that local name and
// namespace URI, in document order. Walks without recursion.
std::vector<const xmlNode*> DescendantElements(const xmlNode* top, std::string_view name, std::string_view ns);

// The value of an element: its text and CDATA children in order, as parsed
// (character references and the predefined entities already turned into
// their characters); comments and processing instructions add nothing.
// Nothing when the element holds a child element or an entity reference:
// it then holds structure, not a value.
std::optional<std::string> ElementTextValue(const xmlNode* element);

// The element and everything below it as plain XML for the text scanner
// (TextParseValues): start and end tags by qualified name, without
// attributes or namespace declarations, an empty element with both tags;
// text and CDATA as escaped text ("&", "<" and ">" as entities) with every
// CR and LF turned into a space, so that each value stays on its own
// name=value line, whole; comments and processing instructions left out.
// Walks without recursion.
std::string ValueScanXml(const xmlNode* element);

// The UUID of a value that is as a whole "urn:uuid:" (any letter case) and a
// UUID (8-4-4-4-12 hexadecimal digits of either case), with nothing around it
// but XML white space (space, tab, CR, LF). Empty for anything else, a value
// with a second line among them. The UUID keeps the case it was written in.
std::string UrnUuidValue(std::string_view value);

// The value of the envelope's WS-Addressing MessageID: the one MessageID
// element that is a child of the envelope's Header, its value
// (ElementTextValue) with XML white space around it removed. Nothing when
// the Header holds none, several, or one that is not a value.
std::optional<std::string> EnvelopeMessageID(const xmlDoc* doc);

}  // namespace velora
