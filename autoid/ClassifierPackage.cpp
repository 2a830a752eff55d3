#include "autoid/ClassifierPackage.h"

#include "autoid/ClassifierBase.h"

bool LoadClassifierPackage(const wxString &path) {
  g_classifier = nullptr;
  return false;
}
