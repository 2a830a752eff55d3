#include "autoid/ClassifierBase.h"

ClassifierBase *g_classifier = nullptr;
Classifier *g_firstGenClassifier = nullptr;
Classifier4 *g_secondGenClassifier = nullptr;

bool AutoIdActive() { return g_classifier != nullptr && g_classifier->IsConfigured(); }
