#pragma once
// The batch settings record: every analysis setting of one batch, read once from the
// settings file. Frequencies are in Hz, detection durations in ms and the gap in s,
// whatever unit the file's key uses.

#include <wx/arrstr.h>
#include <wx/confbase.h>
#include <wx/string.h>

#include "batch/ClusterOptions.h"
#include "foundation/DetectionWindow.h"
#include "storage/RecordingKinds.h"

class ClassifierBase;
class NoiseBandTable;
struct CommandLineOptions;

constexpr int kNoiseBandCount = 51;

struct BatchSettings : ClusterOptions {
  int inputTimeExpansion = 0;
  wxString inputDirectory;
  wxString inputDriveLabel;
  wxString outputDirectory;
  wxString outputDriveLabel;
  double gpsFuzz = 0;
  int outputSubdirs = 0;
  int wavTimeExpansion = 1;
  int wavSplit = 1;
  int wavEnable = 0;
  int wavCompress = 0;
  int maxSegmentSeconds = 0;
  int zcEnable = 0;
  int zcDivRatio = 8;
  int zc83 = 0;
  int zcDotZc = 0;
  int gpsFormat = 0;
  int gpsWaypointSeconds = 60;
  int noiseOutput = 2;
  int rawZc = 1;
  int removeDc = 0;
  DetectionWindow window;
  int minCalls = 2;
  int noiseEnabled = 0;
  int noisePeriod = 60;  // minutes
  int noiseMin = 0;
  int noiseMax = 0;
  int noiseMean = 1;
  int noiseSelCum = 0;
  int bandEnabled[kNoiseBandCount] = {};
  double noiseAdjustDb = 0;
  double selOn = 12;
  double selOff = 3;
  int clusterMode = 0;
  wxString clusterRead;
  wxString clusterRead2;
  int clusterWindowMode = 1;
  int clusterMaxStates = 12;
  int clusterMaxClusters = 500;
  double clusterMaxDist = 0.5;
  double clusterMaxDistScan = 1;
  wxString classifierJson;
  wxString clusterJson;
  wxString noiseJson;
  wxString fileListPath;
  // "--form" and "--guano", which "--dbout" may not name.
  wxString formPath;
  wxString guanoPath;

  // Composes classifierJson, clusterJson and noiseJson from the record and the loaded
  // classifier (null: none).
  void BuildSettingsJson(ClassifierBase *classifier);
};

// The input switches the runner takes as arguments: whether the walk descends, and the
// kinds of recording the batch reads.
struct InputSwitches {
  bool recurse = true;
  RecordingKindSet kinds = RecordingKindSet::Defaults();
};

// Settings-file reads with defaults. Integers accept a whole decimal number only
// (trailing blanks ignored); reals the C notation, else the machine's; texts are
// expanded for environment references by the config object. A present key whose text
// is not a value of its type takes the default with a warning line on standard error;
// a text that looks as if it carried an inline comment is kept whole, also with a warning.
long ConfigReadInt(wxConfigBase &cfg, const wxString &key, long def);
// An integer key's text read by the same rules (a key read apart from the config object).
long SettingIntFromText(const wxString &key, const wxString &text, long def);
double ConfigReadReal(wxConfigBase &cfg, const wxString &key, double def);
wxString ConfigReadText(wxConfigBase &cfg, const wxString &key, const wxString &def);

// An integer key without a default: false when it is absent or (with a warning) not a
// whole number.
bool ConfigReadIntChecked(wxConfigBase &cfg, const wxString &key, long *out);

// True when a ';' or '#' follows a blank: the user most likely meant a comment, which
// the settings file does not have after a value.
bool LooksLikeInlineComment(const wxString &text);

// The text cut after limit characters (marked "...") with control characters as '?'.
wxString ShownOnOneLine(const wxString &text, size_t limit);

// One line on standard error: "Warning: setting KEY "TEXT" PROBLEM; USED" (the text
// shortened and its control characters shown as '?'); USED may be empty.
void WarnSetting(const wxString &key, const wxString &text, const wxString &problem, const wxString &used);

// Fills the record from the settings file (after "/global/mode" was read) and the cluster
// options of the command line. The classifier name is returned for the caller to load.
// Every key is read as SettingsTable.h declares it. False when a value is out of its
// declared range, with the first such setting in *refusal (when given): the caller refuses
// the batch with it (the record holds that key's default).
bool ReadBatchSettings(wxConfigBase &cfg, int globalMode, const CommandLineOptions &opts, BatchSettings *s,
                       InputSwitches *sw, wxString *classifierName, wxString *refusal = nullptr);

// "Setting <key> value <value> is not within <lo> to <hi>", without a line end.
wxString SettingOutOfRange(const wxString &key, const wxString &value, double lo, double hi);

// Switches every band of the table from its key (whether or not noise analysis is on);
// records the switches in the record. Start-up hands in the process's table.
void ApplyNoiseBandSwitches(wxConfigBase &cfg, NoiseBandTable *bands, BatchSettings *s);

// The classifier's display name: the first "classifiers-" removed, "_" shown as blanks.
wxString ClassifierDisplayName(const wxString &name);
