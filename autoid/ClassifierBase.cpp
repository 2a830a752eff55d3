/*
 * Tells a loaded classifier's generation: the base must equal that generation's non-null typed
 * pointer.
 */
#include "autoid/ClassifierBase.h"

#include "autoid/Classifier.h"
#include "autoid/Classifier4.h"

bool ClassifierInUse::IsFirstGen() const { return firstGen != nullptr && base == firstGen; }

bool ClassifierInUse::IsSecondGen() const { return secondGen != nullptr && base == secondGen; }
