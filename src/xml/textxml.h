// Reading and editing XML held in plain strings, without a DOM: cut elements
// out of a SOAP text (TextParseNode), flatten them into name=value lines
// (TextParseValues), find and replace one element, and tell whether a text or
// stream holds XML.
//
// The scanner is plain string matching. It knows start and end tags, the
// characters "<", ">", "/", space and ":", and namespace declarations of the
// forms xmlns:p="uri" and xmlns="uri". It does not decode entity references
// and has no notion of comments, CDATA sections or processing instructions.
// The rules written at each function are its contract, limits included.
//
// Texts are UTF-8; positions are 1-based byte positions, 0 or -1 meaning "not
// found" as stated per function. Every function is pure, linear in the length
// of its text, raises nothing on bad input, and may be called from any thread.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "common/common.h"  // removePrefix

namespace velora {

// Result of locateNodeBounds.
struct TXMLNodeBoundary {
  int64_t StartPos = -1;  // position of the "<" that opens the element; -1 when not found
  int64_t endPos = -1;    // position of the element's last ">"; -1 when not found
  int64_t Length = 0;     // > 0 exactly when an element was found
};

enum vlTextValueOption { tvoIncludeArray, tvoIncludePath, tvoNoDescription };
// Bit set of vlTextValueOption: tvoIncludeArray = 1, tvoIncludePath = 2, tvoNoDescription = 4.
using vlTextValueOptions = unsigned;
inline constexpr vlTextValueOptions kTvoIncludeArray = 1u << tvoIncludeArray;
inline constexpr vlTextValueOptions kTvoIncludePath = 1u << tvoIncludePath;
inline constexpr vlTextValueOptions kTvoNoDescription = 1u << tvoNoDescription;
inline constexpr vlTextValueOptions kTvoAll =
    kTvoIncludeArray | kTvoIncludePath | kTvoNoDescription;

// Every element with the local name of ANodeName, in document order, each from
// its start tag to the first matching close tag after it, concatenated.
// With a namespace, the prefix is the one the text declares for it
// (findNamespacePrefix; empty when the text uses it as default namespace or
// does not declare it), whatever prefix ANodeName carries; without one, the
// prefix of ANodeName is used. A start tag must be followed by a space or ">"
// (so "<a:b/>" is never found); nested same-name elements are not paired. The
// enumeration ends at a start tag that redeclares the prefix for another
// namespace. With AwrapArrays and more than one element, the result is wrapped
// in an array element of the maker's HI namespace with a count attribute.
std::string TextParseNode(std::string_view ANodeName, std::string_view ANamespace,
                          std::string_view axml, bool AwrapArrays = false);

// Flattens XML text into name=value lines (CR LF ends). The key is the
// element's local name, or with kTvoIncludePath its path (".r" for a value
// directly in the outermost element, "r.a" one level down, "r[0].a" with
// kTvoIncludeArray too). Without kTvoNoDescription the value is preceded by
// camelToDescription of the name and a TAB. With no options at all, an empty
// line separates the records of the top element's children. Only element text
// is reported, raw (entities stay encoded); a value at the very end of the text
// is not reported; a self-closing element opens an element named "x/" that
// never closes. A closing tag without an open element (or "/" as the first
// character) makes the whole result the single line
// "ERROR: XML data error at Base node" (or "... at " + the path).
std::string TextParseValues(std::string_view axml, vlTextValueOptions Aoptions = 0);

// Bounds of the first element named ANodeName (prefix included, used as given):
// a start tag with attributes ("<name ") anywhere is preferred over a bare
// "<name>"; it ends at the first "</name>" after it, else at the first "/>"
// after it. Without either start tag, a "<name/>" is looked for.
TXMLNodeBoundary locateNodeBounds(std::string_view Axml, std::string_view ANodeName);

// axml with the element located as by locateNodeBounds replaced by ANewNode;
// axml unchanged when there is no such element.
std::string Replacenode(std::string_view axml, std::string_view AOriginalNodeName,
                        std::string_view ANewNode);

// Name of the next start tag at or after APosition (below 1 counts as 1): the
// text between the next "<" and the next space, cut before a ">" it contains;
// empty when there is no "<" or no space after it ("<root>" alone gives "").
// Declarations and comments count as names ("?xml", "!--").
std::string nextNodeName(std::string_view Atext, int64_t APosition);

// True when the text contains "<?xml version" (any letter case), or when its
// first start tag (nextNodeName) names an element that locateNodeBounds finds.
bool isTextXML(std::string_view Atext);
// isTextXML after "&lt;" and "&gt;" are turned back into "<" and ">".
bool isEscapedXML(std::string_view AText);
// Looks at no more than the first 1000 bytes from the stream's position, then
// sets the position to 0. XML when that sample is XML (isTextXML); otherwise,
// for a stream longer than the sample, when start tags are found both from the
// start and from the middle (byte 500) of the sample.
bool isStreamXML(std::istream& AStream);

// The prefix the text declares for ANamespace with xmlns:p="ANamespace" (the
// first such declaration in text order); empty when there is none (a default
// declaration gives no prefix).
std::string findNamespacePrefix(std::string_view axml, std::string_view ANamespace);
// Position (1-based) of the nearest space (U+0020 only) at or before Apos; 0 when none.
int64_t previousspace(std::string_view axml, int64_t Apos);
// The part of a name before its first ":"; empty when it has none.
// (removePrefix, the part after the first ":", comes from common/common.h.)
std::string Prefixof(std::string_view NodeName);
// Caption from an element name: "serviceCategory" -> "Service Category",
// "hpioNumber" -> "Hpio Number", "HPIOnumber" stays, "aBc" -> "ABc".
std::string camelToDescription(std::string_view AText);

}  // namespace velora
