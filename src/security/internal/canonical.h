// Exclusive canonical form (without comments, no inclusive prefixes) of an
// element's subtree, written in pieces: the octets a signature reference
// "#id" with one exclusive-c14n transform digests, byte for byte as the XML
// library's canonicalizer produces them, without building them in memory.
// Safe to call from any thread on a document no other thread changes.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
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
// DocumentCanonicalizable and SubtreeWritable together.
bool CanWriteExclusiveCanonical(const xmlNode* element);

// The part of CanWriteExclusiveCanonical that looks at the whole document
// holding element (every namespace name absolute, no entity reference): one
// walk over the document, whose answer holds for each of its elements while
// the document is not changed. A caller writing several subtrees of one
// document asks once.
bool DocumentCanonicalizable(const xmlNode* element);
// The part that looks at element's subtree only.
bool SubtreeWritable(const xmlNode* element);

// Writes the exclusive canonical form of element's subtree to sink. Call only
// when CanWriteExclusiveCanonical(element) holds. The work grows with the
// subtree and the octets written, not with the namespaces in scope: each
// namespace an element or attribute uses is looked up in constant time (only
// an element's own attributes and declarations are sorted). The sink receives
// at most limit octets: once the form would pass that, writing stops, the
// sink has had only a part, and the result is false.
bool WriteExclusiveCanonical(const xmlNode* element, const CanonicalSink& sink,
                             uint64_t limit = UINT64_MAX);

// The same form made by the XML library's own canonicalizer, whole: what
// the writer must equal. False when the library fails.
bool LibraryExclusiveCanonical(xmlNode* element, std::string& out);

}  // namespace velora::sec
