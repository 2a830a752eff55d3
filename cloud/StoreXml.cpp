/*
 * Turns parsed XML answers of the object store and account service into results. ParseXmlDocument
 * produces the document, which the caller owns and frees; WalkListPage, WalkLoginAnswer and
 * WalkSaltAnswer each scan the root element and its siblings for the element they expect. They
 * read values through XmlFirstChildText and StoreSize, and render "Error" elements with
 * XmlNodeToText into the error text.
 */
#include "cloud/StoreXml.h"

#include "foundation/Timestamp.h"

#include <libxml/parser.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

wxString Utf8(const xmlChar *text) {
  return text ? wxString::FromUTF8(reinterpret_cast<const char *>(text)) : wxString();
}

// Non-element nodes never match, so text and comment nodes between elements are passed over.
bool Named(xmlNodePtr node, const char *name) {
  return node->type == XML_ELEMENT_NODE && node->name &&
         std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// Deep nesting in a hostile answer must not exhaust the stack of a worker thread.
constexpr int kMaxRenderDepth = 64;

}  // namespace

wxString XmlNodeToText(xmlNodePtr node, int depth) {
  wxString out;
  // Nodes deeper than the limit are dropped from the text without a marker.
  if (depth > kMaxRenderDepth) return out;
  for (; node; node = node->next) {
    switch (node->type) {
      case XML_ELEMENT_NODE: out += Utf8(node->name) + ": "; break;
      case XML_TEXT_NODE: out += Utf8(node->content) + "\n"; break;
      case XML_ATTRIBUTE_NODE: out += "{" + Utf8(node->content) + "}"; break;
      default: out += wxString::Format("{Unknown %d %s}", static_cast<int>(node->type), Utf8(node->name)); break;
    }
    // Depth first: <Error><Code>X</Code></Error> renders as "Error: Code: X\n".
    if (node->children) out += XmlNodeToText(node->children, depth + 1);
  }
  return out;
}

wxString XmlFirstChildText(xmlNodePtr node) {
  if (!node || !node->children) return wxString();
  xmlNodePtr child = node->children;
  // Only the first child counts: if it is an element or comment, any text after it is ignored and
  // "" returned.
  if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) return Utf8(child->content);
  return wxString();
}

int64_t StoreSize(const char *text) {
  if (!text) return 0;
  // Cleared so that an ERANGE seen below comes from this strtoll call.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Only a missing leading number is rejected, so trailing characters are ignored: "12abc" gives
  // 12.
  if (end == text) return 0;
  if (v < 0) return 0;
  // A positive overflow yields LLONG_MAX with ERANGE and is held at the limit; a negative one
  // yields LLONG_MIN and returns 0 above.
  if (v > kLargestStoreObject || errno == ERANGE) return kLargestStoreObject;
  return static_cast<int64_t>(v);
}

bool WalkListPage(xmlDocPtr doc, const wxString &prefix, bool withFolderMarkers, ListPageResult *result,
                  wxString *error) {
  // Only these two fields are reset; names, sizes and sub-prefixes are appended, so successive
  // pages accumulate into one result.
  result->truncated = false;
  result->nextToken.clear();
  xmlNodePtr listing = nullptr;
  // An "Error" element met before any listing ends the walk with its text rendered, including any
  // siblings after it.
  for (xmlNodePtr top = doc ? xmlDocGetRootElement(doc) : nullptr; top; top = top->next) {
    if (Named(top, "ListBucketResult")) {
      listing = top;
      break;
    }
    if (Named(top, "Error")) {
      *error = XmlNodeToText(top, 0);
      return false;
    }
  }
  if (!listing) {
    *error = "The object store's answer holds no listing";
    return false;
  }
  const size_t cut = prefix.length();
  for (xmlNodePtr child = listing->children; child; child = child->next) {
    if (Named(child, "Contents")) {
      wxString key, modified, storageClass;
      int64_t size = 0;
      for (xmlNodePtr f = child->children; f; f = f->next) {
        if (Named(f, "Key")) {
          key = XmlFirstChildText(f);
        } else if (Named(f, "LastModified")) {
          modified = XmlFirstChildText(f);
        } else if (Named(f, "Size")) {
          size = StoreSize(f->children && f->children->type == XML_TEXT_NODE
                               ? reinterpret_cast<const char *>(f->children->content)
                               : nullptr);
        } else if (Named(f, "StorageClass")) {
          storageClass = XmlFirstChildText(f);
        }
      }
      // A store answering outside the asked prefix would otherwise hand back names
      // that point elsewhere once the prefix is cut.
      if (key.empty() || !key.StartsWith(prefix) || key.length() == cut) continue;
      // Objects of this storage class are counted as size 0.
      if (storageClass == "GLACIER") size = 0;
      // Folder markers are keys ending in "/", kept only when asked for.
      if (!withFolderMarkers && key.EndsWith("/")) continue;
      // The three pushes stay together so index i refers to the same object in names, lastModified
      // and sizes; with prefix "abc/", key "abc/d/e.txt" becomes "d/e.txt".
      result->names.push_back(key.Mid(cut));
      result->lastModified.push_back(modified);
      result->sizes.push_back(size);
    } else if (Named(child, "CommonPrefixes")) {
      for (xmlNodePtr f = child->children; f; f = f->next) {
        if (!Named(f, "Prefix")) continue;
        const wxString sub = XmlFirstChildText(f);
        // The prefix itself and any sub-prefix outside it are skipped, as for keys.
        if (!sub.StartsWith(prefix) || sub.length() == cut) continue;
        const wxString rest = sub.Mid(cut);
        // A rest of "/" comes from a doubled slash after the prefix.
        if (rest == "/") continue;
        result->subPrefixes.push_back(rest);
      }
    } else if (Named(child, "IsTruncated")) {
      // Any text but exactly "true" counts as not truncated.
      result->truncated = XmlFirstChildText(child) == "true";
    } else if (Named(child, "NextContinuationToken")) {
      result->nextToken = XmlFirstChildText(child);
    }
  }
  return true;
}

namespace {

// The account's prefix is "<36-character id>/..." ending in "/".
bool NormalisedPrefix(wxString *prefix) {
  // Find gives the first "/": "<36 characters>" and "<36 characters>/x" pass, and the first gets a
  // "/" added.
  const int slash = prefix->Find('/');
  const size_t first = slash == wxNOT_FOUND ? prefix->length() : static_cast<size_t>(slash);
  if (first != 36) return false;
  if (!prefix->EndsWith("/")) *prefix += "/";
  return true;
}

}  // namespace

int WalkLoginAnswer(xmlDocPtr doc, StoreCredentials *c, wxString *error) {
  // Fields are changed on a copy, so a malformed answer (return 2) leaves *c untouched.
  StoreCredentials next = *c;
  bool refused = false;
  for (xmlNodePtr top = doc ? xmlDocGetRootElement(doc) : nullptr; top; top = top->next) {
    if (Named(top, "Credentials")) {
      for (xmlNodePtr f = top->children; f; f = f->next) {
        if (f->type != XML_ELEMENT_NODE) continue;
        const wxString value = XmlFirstChildText(f);
        // An empty field keeps the session's current value.
        if (value.empty()) continue;
        if (Named(f, "AccessKeyId")) {
          next.accessKeyId = value;
        } else if (Named(f, "SecretAccessKey")) {
          next.secretAccessKey = value;
        } else if (Named(f, "SessionToken")) {
          next.sessionToken = value;
        } else if (Named(f, "Expiration")) {
          Timestamp t;
          // The offset carried by the text is subtracted from the parsed seconds; an unparsable
          // expiry keeps the old one.
          if (t.ParseDateTime(value)) next.expiry = t.seconds - (t.hasTz ? t.tzOffset : 0);
        } else if (Named(f, "Region")) {
          next.region = value;
        } else if (Named(f, "Bucket")) {
          next.bucket = value;
        } else if (Named(f, "Prefix")) {
          wxString prefix = value;
          if (!NormalisedPrefix(&prefix)) {
            *error = "The account service sent a folder prefix of an unknown shape";
            return 2;
          }
          next.rootPrefix = prefix;
        }
      }
    } else if (Named(top, "Error")) {
      *error = XmlNodeToText(top, 0);
      refused = true;
    }
  }
  *c = next;
  // A refusal still commits any fields a Credentials element in the same answer set.
  return refused ? 1 : 0;
}

wxString WalkSaltAnswer(xmlDocPtr doc) {
  for (xmlNodePtr top = doc ? xmlDocGetRootElement(doc) : nullptr; top; top = top->next) {
    // Only the first "Salt" among the root and its siblings is read.
    if (Named(top, "Salt")) return XmlFirstChildText(top).Strip(wxString::both);
  }
  return wxString();
}

xmlDocPtr ParseXmlDocument(const char *data, size_t size) {
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
  if (!ctxt) return nullptr;
  // NONET keeps the parser from fetching anything over the network; NOERROR and NOWARNING stop it
  // printing diagnostics.
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT);
  // Terminate set to 1, so the whole buffer is parsed as one complete document in this call.
  xmlParseChunk(ctxt, data, static_cast<int>(size), 1);
  // The document is taken before the context is freed, because freeing the context leaves its
  // document to be freed here or by the caller.
  xmlDocPtr doc = ctxt->myDoc;
  const bool ok = ctxt->wellFormed;
  xmlFreeParserCtxt(ctxt);
  if (!ok) {
    if (doc) xmlFreeDoc(doc);
    return nullptr;
  }
  return doc;
}
