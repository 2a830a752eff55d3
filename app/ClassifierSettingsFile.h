#pragma once
// The classifier's keys of the settings file, handed to autoid by start-up: the per-class
// and roc keys that LoadSettings reads, and the "/classifier/classifier" key the package
// loader empties around a model load. The file must outlive what is made from it.

#include "autoid/ClassifierBase.h"
#include "autoid/ClassifierPackage.h"

class wxConfigBase;

// The keys read as integers, as every other integer key of the file is read.
ClassifierSettingReader ClassifierSettingsOf(wxConfigBase &cfg);

// The key of the file, and the batch's global mode (0 bats, else audible).
PackageLoadOptions PackageLoadOptionsOf(wxConfigBase &cfg, int globalMode);
