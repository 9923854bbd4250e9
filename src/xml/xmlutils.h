// DOM search and edit helpers over libxml2: depth-first node searches by name,
// namespace or attribute value, insertion of one XML text into another, and
// flat listings of a tree (node names, namespace declarations, text fields).
//
// TvlXMLUtils holds no state; its one shared instance vlUTILS may be used from
// any thread at once. Each call works on nodes of a document its caller owns;
// returned nodes belong to that document. "The document node" is the xmlDoc
// seen as a node (AsNode in xml/xmldoc.h).
#pragma once

#include <string>
#include <string_view>

#include "xml/xmldoc.h"

namespace velora {

// Listing modes of TvlXMLUtils::vlXMLIterateNodes.
enum vlitType { vlitNodeNames, vlitNameSpaces, vlitAttributes };

class TvlXMLUtils {
 public:
  // Depth-first search that prefers direct children: the start node itself when
  // its local name equals NodeName (and its namespace URI equals NameSpaceURI,
  // when given); else a direct child whose qualified name equals NodeName (with
  // a namespace: whose local or qualified name equals NodeName and whose
  // namespace URI equals it); else the same search in each child in turn.
  // Names compare case-sensitively. nullptr when nothing matches.
  xmlNode* vlLocatenode(xmlNode* StartNode, std::string_view NodeName,
                        std::string_view NameSpaceURI) const;
  // The same; Path receives the qualified names (CR LF after each) of the nodes
  // visited on the way to the hit.
  xmlNode* vlLocatenode(xmlNode* StartNode, std::string_view NodeName,
                        std::string_view NameSpaceURI, std::string& Path) const;

  // Pre-order depth-first search for an element with attribute AAttributeName
  // equal to AAttributeValue whose local name equals ANodeName ignoring case
  // (any name when empty) and whose namespace URI equals ANameSpace ignoring
  // case (any when empty). The start node is tested first.
  xmlNode* vlLocateNodebyAttributeNodeName(xmlNode* StartNode, std::string_view ANodeName,
                                           std::string_view ANameSpace,
                                           std::string_view AAttributeName,
                                           std::string_view AAttributeValue) const;
  xmlNode* vlLocateNodebyAttributeNodeName(xmlNode* StartNode, std::string_view ANodeName,
                                           std::string_view AAttributeName,
                                           std::string_view AAttributeValue) const;
  xmlNode* vlLocateNodebyAttribute(xmlNode* StartNode, std::string_view AAttributeName,
                                   std::string_view AAttributeValue) const;

  // Namespace URI bound to APrefix in scope at the node (empty prefix: the
  // default namespace); empty when unbound.
  std::string vlNamespacefromPrefix(xmlNode* AStartNode, std::string_view APrefix) const;

  // Parses both texts (ParseXml), finds NodeName (in NameSpaceURI, if given) in
  // the parent with vlLocatenode from its document node, appends the document
  // element of XML as its last child, and returns the parent's XML without
  // declaration. Throws std::runtime_error "Could not locate node " + NodeName +
  // " in parent XML during insert operation", or XmlParseError.
  std::string vlInsertXML(std::string_view ParentXML, std::string_view NodeName,
                          std::string_view NameSpaceURI, std::string_view XML) const;

  // Namespace declarations of the subtree as lines URI "=" prefix CR LF ("?" for
  // a default declaration), sorted, without duplicates; a default declaration
  // is left out when the same URI is also bound to a prefix.
  std::string vlIterateNameSpaces(xmlNode* Node) const;
  // Indented listing of node names; a text-only element is followed by its
  // text in double quotes with whitespace collapsed.
  std::string vlXMLIterateNodeNames(xmlNode* Node) const;
  // The listing of one mode, from the given depth (indentation).
  std::string vlXMLIterateNodes(xmlNode* Node, int depth, vlitType itType) const;
  // The DOM counterpart of TextParseValues: path "=" caption TAB text CR LF for
  // each text-only element with non-empty text; the path is AParentList "."
  // local name, with "[" index "]" after each parent when AIncludeLevels is set.
  std::string vlIterateTextFields(xmlNode* StartNode, std::string_view AParentList,
                                  bool AIncludeLevels) const;
  // Every character with a code of 32 or less separates; runs of separators
  // become one space; the result is trimmed.
  std::string VlRemoveWhiteSpace(std::string_view Text) const;
};

extern const TvlXMLUtils vlUTILS;

// The node's name without its prefix (local name); the name itself when it has
// no prefix. Empty for nullptr.
std::string ExtractNodeName(const xmlNode* node);
// DOM node name: prefix ":" local name for elements and attributes; "#text",
// "#cdata-section", "#comment", "#document" for those kinds.
std::string NodeQualifiedName(const xmlNode* node);
// Namespace URI of an element or attribute; empty when it has none.
std::string NodeNamespaceURI(const xmlNode* node);
// Text content of the node (all descendant text); empty for nullptr.
std::string NodeText(const xmlNode* node);
// True for an element whose children are all text or CDATA nodes (at least one).
bool IsTextElement(const xmlNode* node);

}  // namespace velora
