// The declared settings, checked over the declaration itself: a setting declared with a
// range is covered here without a line of its own.
#include "batch/SettingsTable.h"

#include <gtest/gtest.h>
#include <wx/fileconf.h>
#include <wx/sstream.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/DetectorSettings.h"
#include "batch/BatchSettings.h"
#include "batch/CommandLine.h"
#include "foundation/TextNumber.h"

namespace settings_table_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxFinite = std::numeric_limits<double>::max();

struct Entry {
  const char *key;
  wxString text;
};

struct Read {
  BatchSettings s;
  InputSwitches sw;
  wxString refusal;
};

Read ReadEntries(int mode, const std::vector<Entry> &entries) {
  wxStringInputStream in("");
  wxFileConfig cfg(in);
  for (const Entry &e : entries) cfg.Write(e.key, e.text);
  Read r;
  wxString name;
  const bool within = ReadBatchSettings(cfg, mode, CommandLineOptions(), &r.s, &r.sw, &name, &r.refusal);
  // A read that refuses says so by its answer too, and one that takes every value says nothing.
  EXPECT_EQ(within, r.refusal.empty()) << r.refusal;
  return r;
}

// The refusal of a feature's range ("" when the feature takes the settings).
wxString RefusalInUse(SettingUse use, const BatchSettings &s, int mode) {
  wxString reason = "left over";
  const bool within = SettingsWithinUse(use, s, mode, &reason);
  EXPECT_EQ(within, reason.empty()) << reason;
  return reason;
}

int ModeReading(const SettingDeclaration &d) { return d.modes == SettingModes::kAudible ? 1 : 0; }

// A value as the file would hold it: whole numbers in full, reals to the last bit.
wxString Written(const SettingDeclaration &d, double v) {
  if (d.type == SettingType::kInt) return wxString::Format("%lld", static_cast<long long>(v));
  return nv::FormatC("%.17g", v);
}

// The refusal the reader gives a value outside the range it is read with.
wxString ReadRefusal(const SettingDeclaration &d, double v) {
  if (d.type == SettingType::kInt) return SettingOutOfRange(d.key, Written(d, v), d.lo, d.hi);
  const wxString shown = nv::FormatC("%g", v);
  if (d.lo == -kMaxFinite && d.hi == kMaxFinite)
    return wxString::Format("Setting %s value %s is not a finite number", d.key, shown);
  return SettingOutOfRange(d.key, shown, d.lo, d.hi);
}

// The next value the file can hold beyond v, toward +-infinity: whole numbers step by one,
// reals by the least step, except that next to 0 they step to the smallest normal number
// (a denormal reads as no number at all).
double Beyond(const SettingDeclaration &d, double v, double toward) {
  if (d.type == SettingType::kInt) return toward > v ? v + 1 : v - 1;
  if (v == 0) return toward > 0 ? std::numeric_limits<double>::min() : -std::numeric_limits<double>::min();
  return std::nextafter(v, toward);
}

bool Ranged(const SettingDeclaration &d) { return d.type == SettingType::kInt || d.type == SettingType::kReal; }

// Where the test can read a taken value back in the key's own unit.
bool HasPlainField(const SettingDeclaration &d) {
  return d.real || d.inputSwitch || d.kindSwitch >= 0 || (d.whole && d.type == SettingType::kInt);
}

double FieldValue(const SettingDeclaration &d, const Read &r) {
  if (d.real) return r.s.*d.real;
  if (d.inputSwitch) return r.sw.*d.inputSwitch ? 1 : 0;
  if (d.kindSwitch >= 0) return r.sw.kinds.Has(static_cast<RecordingKind>(d.kindSwitch)) ? 1 : 0;
  return r.s.*d.whole;
}

TEST(SettingsTable, EachKeyIsDeclaredOnceWithOnePlaceForItsValue) {
  std::set<std::string> seen;
  for (const SettingDeclaration &d : DeclaredSettings()) {
    const wxString key(d.key);
    EXPECT_TRUE(key.StartsWith("/") && key.Mid(1).Contains("/")) << d.key;
    // The framework does not tell keys apart by case.
    EXPECT_TRUE(seen.insert(std::string(key.Lower().utf8_str())).second) << d.key;
    const int places = (d.text != nullptr) + (d.whole != nullptr) + (d.real != nullptr) + (d.inputSwitch != nullptr) +
                       (d.kindSwitch >= 0) + (d.window != nullptr) + d.classifierName;
    EXPECT_EQ(places, d.type == SettingType::kReadElsewhere ? 0 : 1) << d.key;
    if (d.use != SettingUse::kNone) {
      EXPECT_TRUE(d.useRefusal && (d.whole || d.real) && d.type != SettingType::kText) << d.key;
      EXPECT_TRUE(d.useLo >= d.lo && d.useHi <= d.hi) << d.key;
    }
  }
}

// A file without the keys refuses nothing, whatever is switched on.
TEST(SettingsTable, DefaultsAreWithinEveryRange) {
  for (int mode : {0, 1}) {
    const Read r = ReadEntries(mode, {});
    EXPECT_EQ(r.refusal, "") << mode;
    for (const SettingUseDeclaration &u : DeclaredSettingUses()) {
      BatchSettings on = r.s;
      on.clusterMode = 1;
      on.noiseEnabled = on.wavEnable = on.zcEnable = 1;
      EXPECT_EQ(RefusalInUse(u.use, on, mode), "") << mode;
    }
  }
  for (const SettingDeclaration &d : DeclaredSettings()) {
    if (Ranged(d)) {
      EXPECT_TRUE(d.IsWithin(d.def)) << d.key;
    }
    if (d.use != SettingUse::kNone) {
      EXPECT_TRUE(d.IsWithinUse(d.def)) << d.key;
    }
  }
}

TEST(SettingsTable, ReadRangesTakeTheirEdgesAndRefuseOutside) {
  int ranged = 0;
  for (const SettingDeclaration &d : DeclaredSettings()) {
    if (!Ranged(d)) continue;
    ++ranged;
    const int mode = ModeReading(d);
    for (double edge : {d.lo, d.hi}) {
      const Read r = ReadEntries(mode, {{d.key, Written(d, edge)}});
      EXPECT_EQ(r.refusal, "") << d.key << " " << edge;
      if (HasPlainField(d)) {
        const bool isSwitch = d.inputSwitch || d.kindSwitch >= 0;
        EXPECT_EQ(FieldValue(d, r), isSwitch ? (edge != 0 ? 1.0 : 0.0) : edge) << d.key;
      } else if (d.whole) {
        EXPECT_EQ(FieldValue(d, r), std::trunc(edge)) << d.key;
      }
    }
    std::vector<double> outside = {Beyond(d, d.lo, -kInf), Beyond(d, d.hi, kInf)};
    if (d.type == SettingType::kReal) outside.push_back(std::nan(""));
    for (double v : outside) {
      const Read r = ReadEntries(mode, {{d.key, Written(d, v)}});
      EXPECT_EQ(r.refusal, ReadRefusal(d, v)) << d.key;
    }
  }
  EXPECT_GT(ranged, 40);
}

// The settings that switch each feature on, and what does not.
struct UseCase {
  SettingUse use;
  int mode;
  std::vector<Entry> entries;
  bool on;
};

const std::vector<UseCase> &UseCases() {
  static const std::vector<UseCase> cases = {
      {SettingUse::kClusterPasses, 0, {{"/cluster/mode", "1"}}, true},
      {SettingUse::kClusterPasses, 1, {{"/cluster/mode", "2"}}, true},
      {SettingUse::kClusterPasses, 0, {{"/cluster/mode", "3"}}, false},
      {SettingUse::kClusterPasses, 0, {{"/cluster/mode", "0"}}, false},
      {SettingUse::kNoise, 0, {{"/noise/enabled", "1"}}, true},
      {SettingUse::kNoise, 0, {{"/noise/enabled", "0"}}, false},
      {SettingUse::kWavOutput, 0, {{"/output/wav/enable0", "1"}}, true},
      {SettingUse::kWavOutput, 1, {{"/output/wav/enable1", "1"}}, true},
      {SettingUse::kWavOutput, 0, {{"/output/wav/enable1", "1"}}, false},
      {SettingUse::kZcEvents, 1, {{"/output/zc/enable", "1"}}, true},
      {SettingUse::kZcEvents, 0, {{"/cluster/mode", "3"}}, true},
      {SettingUse::kZcEvents, 1, {{"/cluster/mode", "1"}}, false},
      {SettingUse::kZcEvents, 0, {}, false},
  };
  return cases;
}

TEST(SettingsTable, FeaturesAreOnByTheirSwitches) {
  for (const UseCase &c : UseCases()) {
    const Read r = ReadEntries(c.mode, c.entries);
    EXPECT_EQ(IsSettingUseOn(c.use, r.s, c.mode), c.on)
        << static_cast<int>(c.use) << " mode " << c.mode << " " << (c.entries.empty() ? "" : c.entries[0].key);
  }
}

// A feature's range refuses a value while the feature is on, with the setting's own
// refusal, and takes its edges; while it is off the value is taken.
TEST(SettingsTable, FeatureRangesRefuseOnlyWhileTheFeatureIsOn) {
  std::map<SettingUse, const UseCase *> switchOn;
  for (const UseCase &c : UseCases())
    if (c.on && !switchOn.count(c.use)) switchOn[c.use] = &c;
  int checked = 0;
  for (const SettingDeclaration &d : DeclaredSettings()) {
    if (d.use == SettingUse::kNone) continue;
    ASSERT_TRUE(switchOn.count(d.use)) << d.key << ": a feature the cases above do not switch on";
    ++checked;
    const UseCase &on = *switchOn[d.use];
    auto check = [&](double v) {
      std::vector<Entry> entries = on.entries;
      entries.push_back({d.key, Written(d, v)});
      const Read r = ReadEntries(on.mode, entries);
      EXPECT_EQ(r.refusal, "") << d.key << " " << v;
      const wxString refusal = RefusalInUse(d.use, r.s, on.mode);
      const Read off = ReadEntries(on.mode, {{d.key, Written(d, v)}});
      EXPECT_EQ(RefusalInUse(d.use, off.s, on.mode), "") << d.key << " " << v;
      return refusal;
    };
    const std::vector<double> taken = {d.useAbove ? Beyond(d, d.useLo, kInf) : d.useLo, d.useHi};
    std::vector<double> refused = {d.useAbove ? d.useLo : Beyond(d, d.useLo, -kInf)};
    if (d.useHi < d.hi) refused.push_back(Beyond(d, d.useHi, kInf));
    for (double v : taken) EXPECT_EQ(check(v), "") << d.key << " " << v;
    for (double v : refused) {
      const wxString refusal = check(v);
      EXPECT_EQ(refusal, d.useRefusal(d, v)) << d.key << " " << v;
      EXPECT_NE(refusal.Find(nv::FormatC("%g", v)), wxNOT_FOUND) << refusal;
    }
  }
  EXPECT_GE(checked, 6);
}

const SettingUseDeclaration *DeclaredUse(SettingUse use) {
  for (const SettingUseDeclaration &u : DeclaredSettingUses())
    if (u.use == use) return &u;
  return nullptr;
}

// A setting's use that the list of uses leaves out would never be checked by the runner,
// which checks the list; a declared use whose switch does not switch it on would be
// checked with the feature off.
TEST(SettingsTable, EveryUseOfASettingIsDeclaredOnceWithItsSwitch) {
  std::set<SettingUse> declared;
  for (const SettingUseDeclaration &u : DeclaredSettingUses()) {
    EXPECT_NE(u.use, SettingUse::kNone);
    EXPECT_TRUE(declared.insert(u.use).second) << static_cast<int>(u.use) << " declared twice";
    const Read off = ReadEntries(0, {});
    EXPECT_FALSE(IsSettingUseOn(u.use, off.s, 0)) << u.switchKey << ": on without its switch";
    const Read on = ReadEntries(0, {{u.switchKey, wxString::Format("%d", u.switchValue)}});
    EXPECT_TRUE(IsSettingUseOn(u.use, on.s, 0)) << u.switchKey << "=" << u.switchValue << " does not switch it on";
  }
  std::set<SettingUse> used;
  for (const SettingDeclaration &d : DeclaredSettings()) {
    if (d.use == SettingUse::kNone) continue;
    used.insert(d.use);
    EXPECT_TRUE(declared.count(d.use)) << d.key << ": its use is not in the list the runner checks";
    // The declared switch is a bat-mode one.
    EXPECT_TRUE(d.IsReadIn(0)) << d.key;
  }
  EXPECT_EQ(used, declared) << "a declared use that no setting has";
}

// Each use is checked in its own phase and in no other: a value outside a use's range
// refuses that phase with the setting's refusal, while every other phase takes it.
TEST(SettingsTable, EachUseRefusesInItsOwnPhaseOnly) {
  const SettingPhase phases[] = {SettingPhase::kBeforeClusterSetUp, SettingPhase::kBeforeInputs};
  int checked = 0;
  for (const SettingDeclaration &d : DeclaredSettings()) {
    const SettingUseDeclaration *u = DeclaredUse(d.use);
    if (!u) continue;
    const double outside = d.useAbove ? d.useLo : Beyond(d, d.useLo, -kInf);
    const Read r =
        ReadEntries(0, {{u->switchKey, wxString::Format("%d", u->switchValue)}, {d.key, Written(d, outside)}});
    for (SettingPhase phase : phases) {
      wxString reason = "left over";
      const bool within = SettingsWithinPhase(phase, r.s, 0, &reason);
      EXPECT_EQ(within, reason.empty()) << d.key;
      EXPECT_EQ(reason, phase == u->phase ? d.useRefusal(d, outside) : wxString()) << d.key;
    }
    ++checked;
  }
  EXPECT_GE(checked, 6);
}

// A value whose fraction an integer key cannot hold is no whole number: the key keeps its
// default (with a warning), it is neither truncated nor refused.
TEST(SettingsTable, IntegerKeysTakeNoFraction) {
  int checked = 0;
  for (const SettingDeclaration &d : DeclaredSettings()) {
    if (d.type != SettingType::kInt || !HasPlainField(d)) continue;
    const Read r = ReadEntries(ModeReading(d), {{d.key, Written(d, d.def + 1) + ".5"}});
    EXPECT_EQ(r.refusal, "") << d.key;
    EXPECT_EQ(FieldValue(d, r), d.def) << d.key;
    ++checked;
  }
  EXPECT_GE(checked, 30);
}

// Where a record a module reads starts with a value of its own, that value is the declared
// default: a record made without the settings file behaves as a file without the key.
TEST(SettingsTable, RecordsStartWithTheDeclaredDefaults) {
  const BatchSettings fresh;
  const InputSwitches switches;
  Read defaults;
  defaults.s = fresh;
  defaults.sw = switches;
  int compared = 0;
  for (const SettingDeclaration &d : DeclaredSettings()) {
    if (d.type == SettingType::kText && d.text) {
      EXPECT_EQ(fresh.*d.text, "") << d.key;
      ++compared;
    } else if (HasPlainField(d) || d.whole) {
      // The bat-mode key of a field two keys fill: the record is made for bat mode.
      if (d.modes == SettingModes::kAudible) continue;
      EXPECT_EQ(FieldValue(d, defaults), d.def) << d.key;
      ++compared;
    } else if (d.window) {
      const double unit = d.windowUnit == WindowUnit::kTimesThousand  ? 1000.0
                          : d.windowUnit == WindowUnit::kOverThousand ? 0.001
                                                                      : 1.0;
      const DetectionWindow window = d.modes == SettingModes::kAudible ? AudibleDetectionWindow() : fresh.window;
      EXPECT_DOUBLE_EQ(window.*d.window, d.def * unit) << d.key;
      ++compared;
    }
  }
  EXPECT_GT(compared, 50);

  // The detector's own record, field by field with the keys that fill it.
  const DetectorSettings detector;
  const struct {
    const char *key;
    int value;
  } fields[] = {{"/output/noise", detector.noiseOutput},      {"/output/zc/enable", detector.zcEnable},
                {"/output/zc/divratio", detector.zcDivRatio}, {"/analysis/rawzc", detector.rawZc},
                {"/cluster/mode", detector.clusterMode},      {"/cluster/windowmode", detector.clusterWindowMode}};
  for (const auto &f : fields) {
    const SettingDeclaration *found = nullptr;
    for (const SettingDeclaration &d : DeclaredSettings())
      if (wxString(d.key) == f.key) found = &d;
    ASSERT_NE(found, nullptr) << f.key;
    EXPECT_EQ(f.value, found->def) << f.key;
  }
}

}  // namespace settings_table_test
