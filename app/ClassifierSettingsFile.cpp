#include "app/ClassifierSettingsFile.h"

#include <wx/config.h>

#include "batch/BatchSettings.h"

ClassifierSettingReader ClassifierSettingsOf(wxConfigBase &cfg) {
  return [&cfg](const wxString &key, long def) { return ConfigReadInt(cfg, key, def); };
}

PackageLoadOptions PackageLoadOptionsOf(wxConfigBase &cfg, int globalMode) {
  PackageLoadOptions options;
  options.globalMode = globalMode;
  options.readClassifierKey = [&cfg] { return cfg.Read("/classifier/classifier", wxString()); };
  options.writeClassifierKey = [&cfg](const wxString &value) {
    cfg.Write("/classifier/classifier", value);
    cfg.Flush();
  };
  return options;
}
