#include "autoid/ClassifierBase.h"

#include "autoid/Classifier.h"
#include "autoid/Classifier4.h"

ClassifierBase *g_classifier = nullptr;
Classifier *g_firstGenClassifier = nullptr;
Classifier4 *g_secondGenClassifier = nullptr;

ClassifierInUse ProcessClassifier() {
  ClassifierInUse c;
  c.base = g_classifier;
  c.firstGen = g_firstGenClassifier;
  c.secondGen = g_secondGenClassifier;
  return c;
}

bool ClassifierInUse::IsFirstGen() const { return firstGen != nullptr && base == firstGen; }

bool ClassifierInUse::IsSecondGen() const { return secondGen != nullptr && base == secondGen; }
