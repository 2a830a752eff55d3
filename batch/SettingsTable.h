#pragma once
// Every key of the settings file, declared once, in the order the settings reader reads
// them: its type, its default in the key's own unit, the range outside which the batch is
// refused, and the field of the settings record it fills. The reader reads by it, the
// check for keys nobody reads takes its names from it (band and species keys aside), and
// the runner asks it whether a feature that is switched on has the values it needs.
// A new setting is one line of the table in SettingsTable.cpp.

#include <cstddef>
#include <limits>

#include <wx/string.h>

#include "batch/BatchSettings.h"

enum class SettingType {
  kText,
  kInt,
  kReal,
  kReadElsewhere,  // read by start-up, the runner or a classifier; known, never read here
};

// Which global modes read the key: some settings have one key for bat mode and another
// for every other mode.
enum class SettingModes { kEvery, kBat, kAudible };

// How a window key's unit becomes the window's (Hz, ms, s).
enum class WindowUnit { kSame, kTimesThousand, kOverThousand };

// A feature that needs some settings within a narrower range while it is on; while it is
// off, any value its type allows is taken. Each is declared in the list of uses below,
// with the moment the runner checks it.
enum class SettingUse { kNone, kClusterPasses, kNoise, kWavOutput, kZcEvents };

// When the runner checks a use's settings, in the runner's order.
enum class SettingPhase {
  kBeforeClusterSetUp,  // before the cluster job is made from them
  kBeforeInputs,        // before the inputs are listed and the output folder is touched
};

struct SettingUseDeclaration {
  SettingUse use;
  SettingPhase phase;
  // One key that switches the feature on in bat mode, and its value there: the feature's
  // own switch, as a user would set it.
  const char *switchKey;
  int switchValue;
};

struct SettingUseDeclarations {
  const SettingUseDeclaration *first;
  size_t count;
  const SettingUseDeclaration *begin() const { return first; }
  const SettingUseDeclaration *end() const { return first + count; }
};

struct SettingDeclaration;
// The refusal of a value outside a feature's range, without a line end.
using UseRefusal = wxString (*)(const SettingDeclaration &d, double value);

struct SettingDeclaration {
  const char *key = "";  // "/output/wav/compress"
  SettingType type = SettingType::kReadElsewhere;
  SettingModes modes = SettingModes::kEvery;
  double def = 0;  // in the key's unit
  // Outside [lo, hi] the batch is refused (a range of every finite number refuses only
  // what is not one, as "not a finite number").
  double lo = 0, hi = 0;
  // A whole value below it is used as it by the modules that take it, with a warning.
  bool hasFloor = false;
  int floor = 0;

  // Where the value goes: one of these.
  wxString BatchSettings::*text = nullptr;
  int BatchSettings::*whole = nullptr;  // a key read as a real is truncated to whole units
  double BatchSettings::*real = nullptr;
  bool InputSwitches::*inputSwitch = nullptr;
  int kindSwitch = -1;  // a RecordingKind: the switch of the kinds table, key and default
                        // taken from there
  double DetectionWindow::*window = nullptr;
  WindowUnit windowUnit = WindowUnit::kSame;
  bool classifierName = false;  // returned to the caller, who loads it

  // While use is on, a value outside [useLo, useHi] (useLo itself too when useAbove)
  // refuses the batch with useRefusal's text.
  SettingUse use = SettingUse::kNone;
  double useLo = 0, useHi = 0;
  bool useAbove = false;
  UseRefusal useRefusal = nullptr;

  constexpr SettingDeclaration Only(SettingModes m) const {
    SettingDeclaration d = *this;
    d.modes = m;
    return d;
  }
  constexpr SettingDeclaration UsedAtLeast(int least) const {
    SettingDeclaration d = *this;
    d.hasFloor = true;
    d.floor = least;
    return d;
  }
  constexpr SettingDeclaration InUse(SettingUse u, double low, double high, UseRefusal refusal) const {
    SettingDeclaration d = *this;
    d.use = u;
    d.useLo = low;
    d.useHi = high;
    d.useRefusal = refusal;
    return d;
  }
  constexpr SettingDeclaration InUseAbove(SettingUse u, double low, double high, UseRefusal refusal) const {
    SettingDeclaration d = InUse(u, low, high, refusal);
    d.useAbove = true;
    return d;
  }

  bool IsReadIn(int globalMode) const {
    return modes == SettingModes::kEvery || (modes == SettingModes::kBat) == (globalMode == 0);
  }
  // Whether a value is inside the range it is read with, and the one a feature needs.
  bool IsWithin(double value) const { return value >= lo && value <= hi; }
  bool IsWithinUse(double value) const { return (useAbove ? value > useLo : value >= useLo) && value <= useHi; }
  bool TakesAnyFinite() const {
    return lo == -std::numeric_limits<double>::max() && hi == std::numeric_limits<double>::max();
  }
};

struct SettingDeclarations {
  const SettingDeclaration *first;
  size_t count;
  const SettingDeclaration *begin() const { return first; }
  const SettingDeclaration *end() const { return first + count; }
};

// The table, in reading order.
SettingDeclarations DeclaredSettings();

// Every use of the table's settings, in the order the runner checks them within a phase.
SettingUseDeclarations DeclaredSettingUses();

// Whether the feature is on in these settings.
bool IsSettingUseOn(SettingUse use, const BatchSettings &s, int globalMode);

// Whether every setting the feature needs within a range is inside it (true while the
// feature is off); false with the refusal of the first that is not, in the table's order,
// in *reason (when given).
bool SettingsWithinUse(SettingUse use, const BatchSettings &s, int globalMode, wxString *reason);

// The same over every declared use checked in the phase, in the declared order.
bool SettingsWithinPhase(SettingPhase phase, const BatchSettings &s, int globalMode, wxString *reason);
