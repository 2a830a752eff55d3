#pragma once
// Reading the XML answers of the object store and the account service: the listing
// page, the login answer and the rendering of an "Error" element for messages.
//
// Pure walks over a parsed document, apart from the requests, so that hostile or
// broken answers can be fed to them directly.

#include "cloud/CloudSession.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <libxml/tree.h>

#include <cstdint>
#include <deque>
#include <vector>

// An element as its name + ": ", a text node as its content + "\n", an attribute as
// "{" + content + "}", anything else "{Unknown %d %s}"; each node's children after it,
// then its following siblings.
wxString XmlNodeToText(xmlNodePtr node, int depth);

// The text of a node's first child, "" when it has none.
wxString XmlFirstChildText(xmlNodePtr node);

// The largest object an object store keeps (5 TiB): a size claimed above it is held
// there, so that no claim overflows the sums and positions made from it.
constexpr int64_t kLargestStoreObject = int64_t(5) << 40;

// A decimal size read in 64 bits, 0 when not a number or negative, held at
// kLargestStoreObject when larger.
int64_t StoreSize(const char *text);

// Deques rather than the framework's arrays, which grow in fixed steps and would
// make a walk over 100,000 keys quadratic.
struct ListPageResult {
  std::deque<wxString> names, lastModified, subPrefixes;
  std::vector<int64_t> sizes;
  bool truncated = false;
  wxString nextToken;
};

// One listing page appended to result (names and sub-prefixes relative to prefix).
// False with error: an "Error" answer (rendered) or no listing at all.
bool WalkListPage(xmlDocPtr doc, const wxString &prefix, bool withFolderMarkers, ListPageResult *result,
                  wxString *error);

// What a login answer says. credentials starts as the session's and takes what the
// answer sets. 0 logged in, 1 the service refused (error rendered), 2 a malformed
// answer (error set).
int WalkLoginAnswer(xmlDocPtr doc, StoreCredentials *credentials, wxString *error);

// The salt of a salt answer, trimmed; "" when there is none.
wxString WalkSaltAnswer(xmlDocPtr doc);

// Parses a whole document from memory; nullptr when not well-formed.
xmlDocPtr ParseXmlDocument(const char *data, size_t size);
