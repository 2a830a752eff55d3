#include "autoid/ClassifierBase.h"

ClassifierBase *g_classifier = nullptr;

bool AutoIdActive() { return g_classifier != nullptr && g_classifier->IsConfigured(); }
