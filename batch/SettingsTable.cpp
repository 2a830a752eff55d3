#include "batch/SettingsTable.h"

#include <climits>
#include <limits>

#include "analysis/NoiseOptions.h"
#include "foundation/TextNumber.h"
#include "storage/Q4vCodec.h"
#include "storage/RecordingKinds.h"

namespace {
// Named inside: a unity build compiles this file with others of the library.
namespace declared {

using BS = BatchSettings;
using SM = SettingModes;
using SU = SettingUse;

// A day, an hour, ten megahertz: far above any recording's segment, call or band. The
// reals among the settings become integers somewhere (frames, bins, milliseconds): a value
// the conversion cannot hold is refused instead of being converted undefined.
constexpr double kDaySeconds = 86400, kHourMs = 3600000, kTopHz = 10000000;
constexpr double kAnyFinite = std::numeric_limits<double>::max();
// The integer keys that take what an int holds: what the modules do with any value is
// theirs to say (a feature's own range, InUse below, refuses what it cannot take).
constexpr int kIntLo = INT_MIN, kIntHi = INT_MAX;

constexpr SettingDeclaration Declared(const char *key, SettingType type, double def, double lo, double hi) {
  SettingDeclaration d;
  d.key = key;
  d.type = type;
  d.def = def;
  d.lo = lo;
  d.hi = hi;
  return d;
}

constexpr SettingDeclaration Text(const char *key, wxString BS::*to) {
  SettingDeclaration d = Declared(key, SettingType::kText, 0, 0, 0);
  d.text = to;
  return d;
}

constexpr SettingDeclaration ClassifierName(const char *key) {
  SettingDeclaration d = Declared(key, SettingType::kText, 0, 0, 0);
  d.classifierName = true;
  return d;
}

// An integer key: a whole decimal number within [lo, hi]; a fraction is no whole number
// and takes the default with a warning.
constexpr SettingDeclaration Int(const char *key, int def, int lo, int hi, int BS::*to) {
  SettingDeclaration d = Declared(key, SettingType::kInt, def, lo, hi);
  d.whole = to;
  return d;
}

constexpr SettingDeclaration Switch(const char *key, int def, bool InputSwitches::*to) {
  SettingDeclaration d = Declared(key, SettingType::kInt, def, INT_MIN, INT_MAX);
  d.inputSwitch = to;
  return d;
}

// A recording kind's switch, as the kinds table names it.
SettingDeclaration KindSwitch(RecordingKind kind) {
  const RecordingKindEntry &entry = RecordingKindOf(kind);
  SettingDeclaration d = Declared(entry.switchKey, SettingType::kInt, entry.enabledByDefault ? 1 : 0, INT_MIN, INT_MAX);
  d.kindSwitch = static_cast<int>(kind);
  return d;
}

constexpr SettingDeclaration Real(const char *key, double def, double lo, double hi, double BS::*to) {
  SettingDeclaration d = Declared(key, SettingType::kReal, def, lo, hi);
  d.real = to;
  return d;
}

// Whole units read as a real and truncated toward zero, as these keys always were read
// ("/output/max=2.9" is 2 s). A new whole-number setting is an Int.
constexpr SettingDeclaration TruncatedReal(const char *key, double def, double lo, double hi, int BS::*to) {
  SettingDeclaration d = Declared(key, SettingType::kReal, def, lo, hi);
  d.whole = to;
  return d;
}

constexpr SettingDeclaration Window(const char *key, SM modes, double def, double hi, double DetectionWindow::*to,
                                    WindowUnit unit) {
  SettingDeclaration d = Declared(key, SettingType::kReal, def, 0, hi);
  d.modes = modes;
  d.window = to;
  d.windowUnit = unit;
  return d;
}

constexpr SettingDeclaration Elsewhere(const char *key) { return Declared(key, SettingType::kReadElsewhere, 0, 0, 0); }

wxString AtLeast(const SettingDeclaration &d, double v) {
  return wxString::Format("Invalid %s %d: at least %s", d.key, static_cast<int>(v), nv::FormatC("%.15g", d.useLo));
}

wxString Above(const SettingDeclaration &d, double v) {
  return wxString::Format("Invalid %s %s: above %s", d.key, nv::FormatC("%g", v), nv::FormatC("%.15g", d.useLo));
}

// The noise analyser says it in its own words.
wxString NoisePeriod(const SettingDeclaration &, double v) {
  wxString message;
  CheckNoisePeriod(static_cast<int>(v), &message);
  if (message.EndsWith("\n")) message.RemoveLast();
  return message;
}

// No compression is 0, the codec's widths follow on from 1: one range.
static_assert(kQ4vMinBits == 1, "the WAV compression range is 0 and the codec's widths");
wxString WavCompression(const SettingDeclaration &, double v) {
  return wxString::Format("Invalid WAV compression %d: 0 (none) or %d to %d bits", static_cast<int>(v), kQ4vMinBits,
                          kQ4vMaxBits);
}

wxString DivisionRatio(const SettingDeclaration &d, double v) {
  return wxString::Format("Zero-crossing division ratio %d is not within %d to %d", static_cast<int>(v),
                          static_cast<int>(d.useLo), static_cast<int>(d.useHi));
}

// The keys' defaults are the window's: kHz, ms and ms in bat mode; Hz, s and s otherwise.
constexpr DetectionWindow kBat;
constexpr DetectionWindow kAudible = AudibleDetectionWindow();
constexpr WindowUnit kSame = WindowUnit::kSame, kTimes1000 = WindowUnit::kTimesThousand,
                     kOver1000 = WindowUnit::kOverThousand;

static_assert(kRecordingKindCount == 3, "each kind's switch is declared in the table below");
// Not constexpr: the kinds' switches come from their table.
const SettingDeclaration kSettings[] = {
    Elsewhere("/global/mode"),
    Elsewhere("/global/threads"),
    Text("/input/directory", &BS::inputDirectory),
    Text("/input/drivelabel", &BS::inputDriveLabel),
    Switch("/input/subdirs", 1, &InputSwitches::recurse),
    // The kinds' switches in the file's old order, so that their warnings and a refusal
    // among them come as they always came.
    KindSwitch(RecordingKind::kQbc),
    KindSwitch(RecordingKind::kWav),
    Int("/input/wav/te", 0, kIntLo, kIntHi, &BS::inputTimeExpansion),
    KindSwitch(RecordingKind::kZc),
    Real("/input/gpsfuzz", 0, -kAnyFinite, kAnyFinite, &BS::gpsFuzz),
    Text("/output/directory", &BS::outputDirectory),
    Text("/output/drivelabel", &BS::outputDriveLabel),
    Int("/output/subdirs", 0, kIntLo, kIntHi, &BS::outputSubdirs),
    Int("/output/wav/enable0", 0, kIntLo, kIntHi, &BS::wavEnable).Only(SM::kBat),
    Int("/output/wav/enable1", 0, kIntLo, kIntHi, &BS::wavEnable).Only(SM::kAudible),
    Int("/output/wav/compress", 0, kIntLo, kIntHi, &BS::wavCompress)
        .InUse(SU::kWavOutput, 0, kQ4vMaxBits, WavCompression),
    // The written rate is the real rate divided by it.
    Int("/output/wav/te", 1, kIntLo, kIntHi, &BS::wavTimeExpansion).UsedAtLeast(1),
    Int("/output/wav/split", 1, kIntLo, kIntHi, &BS::wavSplit),
    TruncatedReal("/output/max", 0, 0, kDaySeconds, &BS::maxSegmentSeconds),
    Int("/output/zc/enable", 0, kIntLo, kIntHi, &BS::zcEnable),
    // Events are re-timed to ratio 8 from ratios 1 to 255 only; 0 would divide by zero.
    Int("/output/zc/divratio", 8, kIntLo, kIntHi, &BS::zcDivRatio).InUse(SU::kZcEvents, 1, 255, DivisionRatio),
    Int("/output/zc/83", 0, kIntLo, kIntHi, &BS::zc83),
    Int("/output/zc/dotzc", 0, kIntLo, kIntHi, &BS::zcDotZc),
    Int("/output/gps/format", 0, kIntLo, kIntHi, &BS::gpsFormat),
    TruncatedReal("/output/gps/waypoint", 60, 0, kDaySeconds, &BS::gpsWaypointSeconds),
    Int("/output/noise", 2, kIntLo, kIntHi, &BS::noiseOutput),
    Int("/analysis/mincalls", 2, kIntLo, kIntHi, &BS::minCalls),
    Int("/analysis/rawzc", 1, kIntLo, kIntHi, &BS::rawZc),
    Int("/analysis/removedc", 0, kIntLo, kIntHi, &BS::removeDc),
    Window("/analysis/freqmin0", SM::kBat, kBat.minFrequency / 1000.0, kTopHz / 1000, &DetectionWindow::minFrequency,
           kTimes1000),
    Window("/analysis/freqmax0", SM::kBat, kBat.maxFrequency / 1000.0, kTopHz / 1000, &DetectionWindow::maxFrequency,
           kTimes1000),
    Window("/analysis/durmin0", SM::kBat, kBat.minDuration, kHourMs, &DetectionWindow::minDuration, kSame),
    Window("/analysis/durmax0", SM::kBat, kBat.maxDuration, kHourMs, &DetectionWindow::maxDuration, kSame),
    Window("/analysis/maxgap0", SM::kBat, kBat.maxGap * 1000.0, kHourMs, &DetectionWindow::maxGap, kOver1000),
    Window("/analysis/freqmin_1", SM::kAudible, kAudible.minFrequency, kTopHz, &DetectionWindow::minFrequency, kSame),
    Window("/analysis/freqmax_1", SM::kAudible, kAudible.maxFrequency, kTopHz, &DetectionWindow::maxFrequency, kSame),
    Window("/analysis/durmin_1", SM::kAudible, kAudible.minDuration / 1000.0, kHourMs / 1000,
           &DetectionWindow::minDuration, kTimes1000),
    Window("/analysis/durmax_1", SM::kAudible, kAudible.maxDuration / 1000.0, kHourMs / 1000,
           &DetectionWindow::maxDuration, kTimes1000),
    Window("/analysis/maxgap_1", SM::kAudible, kAudible.maxGap, kHourMs / 1000, &DetectionWindow::maxGap, kSame),
    Int("/noise/enabled", 0, kIntLo, kIntHi, &BS::noiseEnabled),
    Int("/noise/period", 60, kIntLo, kIntHi, &BS::noisePeriod).InUse(SU::kNoise, 1, INT_MAX, NoisePeriod),
    Int("/noise/min", 0, kIntLo, kIntHi, &BS::noiseMin),
    Int("/noise/max", 0, kIntLo, kIntHi, &BS::noiseMax),
    Int("/noise/mean", 1, kIntLo, kIntHi, &BS::noiseMean),
    Int("/noise/selcum", 0, kIntLo, kIntHi, &BS::noiseSelCum),
    Real("/noise/adjdb", 0, -kAnyFinite, kAnyFinite, &BS::noiseAdjustDb),
    Real("/noise/selon", 12, -kAnyFinite, kAnyFinite, &BS::selOn),
    Real("/noise/seloff", 3, -kAnyFinite, kAnyFinite, &BS::selOff),
    Int("/cluster/mode", 0, kIntLo, kIntHi, &BS::clusterMode),
    Text("/cluster/read", &BS::clusterRead),
    Text("/cluster/read2", &BS::clusterRead2),
    Int("/cluster/windowmode", 1, kIntLo, kIntHi, &BS::clusterWindowMode),
    // Found out only after the whole detection phase otherwise.
    Int("/cluster/maxstates", 12, kIntLo, kIntHi, &BS::clusterMaxStates).InUse(SU::kClusterPasses, 1, INT_MAX, AtLeast),
    Int("/cluster/maxclusters", 500, kIntLo, kIntHi, &BS::clusterMaxClusters)
        .InUse(SU::kClusterPasses, 1, INT_MAX, AtLeast),
    Real("/cluster/maxdist", 0.5, -kAnyFinite, kAnyFinite, &BS::clusterMaxDist)
        .InUseAbove(SU::kClusterPasses, 0, kAnyFinite, Above),
    Real("/cluster/maxdistscan", 1, -kAnyFinite, kAnyFinite, &BS::clusterMaxDistScan),
    ClassifierName("/classifier/classifier"),
    Elsewhere("/classifier/roc"),
};

}  // namespace declared
}  // namespace

SettingDeclarations DeclaredSettings() {
  return {declared::kSettings, sizeof declared::kSettings / sizeof declared::kSettings[0]};
}

namespace {
// Each use is checked once, at the first moment all it needs is known: a clustering pass's
// values before the cluster job is built from them, the outputs' before any input is
// listed, so that a refusal leaves the output folder as it was.
constexpr SettingUseDeclaration kSettingUses[] = {
    {SettingUse::kClusterPasses, SettingPhase::kBeforeClusterSetUp, "/cluster/mode", 1},
    {SettingUse::kNoise, SettingPhase::kBeforeInputs, "/noise/enabled", 1},
    {SettingUse::kWavOutput, SettingPhase::kBeforeInputs, "/output/wav/enable0", 1},
    {SettingUse::kZcEvents, SettingPhase::kBeforeInputs, "/output/zc/enable", 1},
};
}  // namespace

SettingUseDeclarations DeclaredSettingUses() { return {kSettingUses, sizeof kSettingUses / sizeof kSettingUses[0]}; }

bool IsSettingUseOn(SettingUse use, const BatchSettings &s, int globalMode) {
  switch (use) {
    case SettingUse::kNone: return false;
    case SettingUse::kClusterPasses: return s.clusterMode == 1 || s.clusterMode == 2;
    case SettingUse::kNoise: return s.noiseEnabled != 0;
    case SettingUse::kWavOutput: return s.wavEnable != 0;
    // Bat-mode clustering re-times zero-crossing events as well.
    case SettingUse::kZcEvents: return s.zcEnable != 0 || (s.clusterMode != 0 && globalMode == 0);
  }
  return false;
}

bool SettingsWithinUse(SettingUse use, const BatchSettings &s, int globalMode, wxString *reason) {
  if (reason) reason->clear();
  if (!IsSettingUseOn(use, s, globalMode)) return true;
  for (const SettingDeclaration &d : DeclaredSettings()) {
    if (d.use != use || !d.IsReadIn(globalMode)) continue;
    const double value = d.real ? s.*d.real : s.*d.whole;
    if (!d.IsWithinUse(value)) {
      if (reason) *reason = d.useRefusal(d, value);
      return false;
    }
  }
  return true;
}

bool SettingsWithinPhase(SettingPhase phase, const BatchSettings &s, int globalMode, wxString *reason) {
  if (reason) reason->clear();
  for (const SettingUseDeclaration &u : DeclaredSettingUses()) {
    if (u.phase == phase && !SettingsWithinUse(u.use, s, globalMode, reason)) return false;
  }
  return true;
}
