// Exclusive canonical form (without comments, no inclusive prefixes) of an
// element's subtree, written in pieces: the octets a signature reference
// "#id" with one exclusive-c14n transform digests, byte for byte as the XML
// library's canonicalizer produces them, without building them in memory.
// Safe to call from any thread on a document no other thread changes.
#pragma once

#include <libxml/tree.h>

#include <functional>
#include <string>
#include <string_view>

namespace velora::sec {

// Receives the canonical octets in order; a piece is valid only during the call.
using CanonicalSink = std::function<void(std::string_view)>;

// True when every node of the subtree is one this writer renders exactly as
// the library does: elements, attributes whose values are plain text, text,
// CDATA and comments (left out); namespace names that hold no quote, and
// that are absolute wherever the document declares them. Processing
// instructions, entity references and anything else are left to the library.
bool CanWriteExclusiveCanonical(const xmlNode* element);

// Writes the exclusive canonical form of element's subtree to sink. Call only
// when CanWriteExclusiveCanonical(element) holds.
void WriteExclusiveCanonical(const xmlNode* element, const CanonicalSink& sink);

// The same form made by the XML library's own canonicalizer, whole: what
// the writer must equal. False when the library fails.
bool LibraryExclusiveCanonical(xmlNode* element, std::string& out);

}  // namespace velora::sec
