#pragma once
// What the object store and the account service may answer, fed to the walks that read
// it: a listing page, a login answer, or header lines. The first byte picks the walk.
// Aborts when a walk breaks a promise its callers rely on.

#include "cloud/StoreObject.h"
#include "cloud/StoreXml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

inline void StoreAnswerPass(const uint8_t *data, size_t size) {
  if (size < 1) return;
  const int kind = data[0] % 3;
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t n = size - 1;
  if (kind == 2) {
    // An empty session: no request is made, only the header walk runs.
    static CloudSession session;
    static const ObjectStoreSettings settings;
    ObjectStoreContext store;
    store.session = &session;
    store.settings = &settings;
    StoreObject object(store);
    size_t start = 0;
    std::string bytes(text, n);
    for (size_t i = 0; i <= n; ++i) {
      if (i == n || bytes[i] == '\n') {
        std::string line = bytes.substr(start, i - start + (i < n ? 1 : 0));
        if (!line.empty()) StoreObject::OnHeader(&line[0], 1, line.size(), &object);
        start = i + 1;
      }
    }
    if (object.ContentLength() < 0) abort();
    return;
  }
  xmlDocPtr doc = ParseXmlDocument(text, n);
  if (!doc) return;
  if (kind == 0) {
    ListPageResult page;
    wxString error;
    if (WalkListPage(doc, "p/", n % 2 == 0, &page, &error)) {
      if (page.names.size() != page.sizes.size() || page.names.size() != page.lastModified.size()) abort();
      for (size_t i = 0; i < page.names.size(); ++i) {
        if (page.names[i].empty() || page.sizes[i] < 0) abort();
      }
      for (const wxString &sub : page.subPrefixes) {
        if (sub.empty() || sub == "/") abort();
      }
    } else if (error.empty()) {
      abort();
    }
  } else {
    StoreCredentials c;
    c.rootPrefix = "0123456789abcdef0123456789abcdef0123/";
    wxString error;
    const int result = WalkLoginAnswer(doc, &c, &error);
    if (result < 0 || result > 2) abort();
    if (result != 0 && error.empty()) abort();
    if (c.rootPrefix.length() < 37 || c.rootPrefix[36] != '/' || !c.rootPrefix.EndsWith("/")) abort();
    WalkSaltAnswer(doc);
  }
  xmlFreeDoc(doc);
}
