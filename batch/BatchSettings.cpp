/*
 * Reads the batch settings file into the settings record. Whole numbers, reals and texts each have
 * a reader that falls back to a default and prints a one-line warning on standard error.
 * ReadBatchSettings walks the declared settings table, stores each value where the declaration
 * points and keeps the first out-of-range value as the batch's refusal. Noise band switches are
 * read apart, and BuildSettingsJson turns the filled record into the batch row's JSON texts.
 */
#include "batch/BatchSettings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analysis/NoiseBandTable.h"
#include "autoid/ClassifierBase.h"
#include "batch/CommandLine.h"
#include "batch/SettingsTable.h"
#include "foundation/JsonValue.h"
#include "foundation/TextNumber.h"

namespace {

// Only an optional sign and digits pass, after trailing blanks are trimmed: "12 " gives 12, while
// " 12", "+", "1.5" and "1e3" fail. A value beyond long's range makes strtol report ERANGE and
// fails too.
bool ParseWholeDecimal(const wxString &text, long *out) {
  wxString t = text;
  t.Trim(true);
  const wxScopedCharBuffer buf = t.utf8_str();
  const char *p = buf.data();
  const char *q = p;
  if (*q == '-' || *q == '+') ++q;
  if (!(*q >= '0' && *q <= '9')) return false;
  while (*q >= '0' && *q <= '9') ++q;
  if (*q != '\0') return false;
  errno = 0;
  long v = strtol(p, nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

const char *ClusterModeText(int mode) {
  switch (mode) {
    case 1: return "pass1";
    case 2: return "pass2";
    case 3: return "scan";
    case 4: return "scan-null";
    default: return "";
  }
}

const char *SensitivityText(int roc) {
  switch (roc) {
    case 0: return "liberal";
    case 1: return "balanced";
    case 2: return "conservative";
    default: return "unknown";
  }
}

// A value is shown in full up to here: a line of junk must not flood the terminal.
constexpr size_t kShownTextLimit = 120;

}  // namespace

// The scan starts at the second character, so a leading ';' or '#' is plain text: "5 ; note"
// matches, "a;b" and ";x" do not.
bool LooksLikeInlineComment(const wxString &text) {
  for (size_t i = 1; i < text.length(); ++i) {
    if ((text[i] == ';' || text[i] == '#') && (text[i - 1] == ' ' || text[i - 1] == '\t')) return true;
  }
  return false;
}

wxString ShownOnOneLine(const wxString &text, size_t limit) {
  // With limit 120, a 200-character text becomes its first 120 characters plus "...", 123 in all;
  // the cut comes before control characters are replaced.
  wxString shown = text.length() > limit ? text.Left(limit) + "..." : text;
  // One line whatever the file held: a control character would break it.
  for (size_t i = 0; i < shown.length(); ++i) {
    const wxUniChar::value_type c = shown[i].GetValue();
    if (c < 0x20 || c == 0x7f) shown[i] = '?';
  }
  return shown;
}

void WarnSetting(const wxString &key, const wxString &text, const wxString &problem, const wxString &used) {
  const wxString shown = ShownOnOneLine(text, kShownTextLimit);
  wxString line = "Warning: setting " + ShownOnOneLine(key, kShownTextLimit) + " \"" + shown + "\" " + problem;
  // The usual cause: an INI habit this file format does not share.
  if (LooksLikeInlineComment(text)) line += " (';' and '#' after a value start no comment)";
  if (!used.empty()) line += "; " + used;
  line += "\n";
  fputs(line.utf8_str(), stderr);
  fflush(stderr);
}

// An absent key gives false without a warning; a malformed one warns and leaves *out untouched.
bool ConfigReadIntChecked(wxConfigBase &cfg, const wxString &key, long *out) {
  wxString text;
  if (!cfg.Read(key, &text)) return false;
  if (ParseWholeDecimal(text, out)) return true;
  WarnSetting(key, text, "is not a whole number", "ignored");
  return false;
}

long SettingIntFromText(const wxString &key, const wxString &text, long def) {
  long v;
  if (ParseWholeDecimal(text, &v)) return v;
  WarnSetting(key, text, "is not a whole number", wxString::Format("the default %ld is used", def));
  return def;
}

long ConfigReadInt(wxConfigBase &cfg, const wxString &key, long def) {
  wxString text;
  if (!cfg.Read(key, &text)) return def;
  return SettingIntFromText(key, text, def);
}

wxString SettingOutOfRange(const wxString &key, const wxString &value, double lo, double hi) {
  return wxString::Format("Setting %s value %s is not within %s to %s", key, value, nv::FormatC("%.15g", lo),
                          nv::FormatC("%.15g", hi));
}

// Unlike integers, reals are trimmed on both sides and tried in C notation before the machine's
// locale; the warning shows the untrimmed text.
double ConfigReadReal(wxConfigBase &cfg, const wxString &key, double def) {
  wxString text;
  if (!cfg.Read(key, &text)) return def;
  wxString trimmed = text;
  trimmed.Trim(true).Trim(false);
  double v;
  if (trimmed.ToCDouble(&v) || trimmed.ToDouble(&v)) return v;
  WarnSetting(key, text, "is not a number", "the default " + nv::FormatC("%g", def) + " is used");
  return def;
}

// Texts are never trimmed: a suspected inline comment only warns.
wxString ConfigReadText(wxConfigBase &cfg, const wxString &key, const wxString &def) {
  wxString text;
  if (!cfg.Read(key, &text)) return def;
  if (LooksLikeInlineComment(text)) WarnSetting(key, text, "is used whole", wxString());
  return text;
}

bool ReadBatchSettings(wxConfigBase &cfg, int globalMode, const CommandLineOptions &o, BatchSettings *s,
                       InputSwitches *sw, wxString *classifierName, wxString *refusal) {
  // The record's cluster options come from the command line first; file keys then fill the other
  // fields.
  static_cast<ClusterOptions &>(*s) = o;

  wxString firstRefusal;
  // Only the first refusal is kept, but the loop goes on, so every key is still read and warned
  // about.
  auto refuse = [&](const wxString &text) {
    if (firstRefusal.empty()) firstRefusal = text;
  };
  for (const SettingDeclaration &d : DeclaredSettings()) {
    if (d.type == SettingType::kReadElsewhere || !d.IsReadIn(globalMode)) continue;
    if (d.type == SettingType::kText) {
      const wxString text = ConfigReadText(cfg, d.key, wxString());
      if (d.classifierName)
        *classifierName = text;
      else
        s->*d.text = text;
      continue;
    }
    if (d.type == SettingType::kInt) {
      // An out-of-range integer is refused and replaced by the declared default.
      long v = ConfigReadInt(cfg, d.key, static_cast<long>(d.def));
      if (!d.IsWithin(static_cast<double>(v))) {
        refuse(SettingOutOfRange(d.key, wxString::Format("%ld", v), d.lo, d.hi));
        v = static_cast<long>(d.def);
      }
      // The floor only warns, and only for a key present in the file.
      if (d.hasFloor && v < d.floor && cfg.HasEntry(d.key)) {
        WarnSetting(d.key, wxString::Format("%ld", v), wxString::Format("is below %d", d.floor),
                    wxString::Format("%d is used", d.floor));
      }
      // An integer lands in exactly one place: an input switch, a recording-kind switch (nonzero
      // is on), or an int field of the record.
      if (d.inputSwitch)
        sw->*d.inputSwitch = v != 0;
      else if (d.kindSwitch >= 0)
        sw->kinds.Set(static_cast<RecordingKind>(d.kindSwitch), v != 0);
      else
        s->*d.whole = static_cast<int>(v);
      continue;
    }
    double v = ConfigReadReal(cfg, d.key, d.def);
    if (!d.IsWithin(v)) {
      const wxString shown = nv::FormatC("%g", v);
      refuse(d.TakesAnyFinite() ? wxString::Format("Setting %s value %s is not a finite number", d.key, shown)
                                : SettingOutOfRange(d.key, shown, d.lo, d.hi));
      v = d.def;
    }
    if (d.real) {
      s->*d.real = v;
    } else if (d.whole) {
      // A real stored in an int field is truncated toward zero: 2.9 gives 2, -2.9 gives -2.
      s->*d.whole = static_cast<int>(std::trunc(v));
    } else {
      double &field = s->window.*d.window;
      // Window fields convert units here: a kTimesThousand key holding 0.005 stores 5, a
      // kOverThousand key holding 5000 stores 5.
      field = d.windowUnit == WindowUnit::kTimesThousand  ? v * 1000.0
              : d.windowUnit == WindowUnit::kOverThousand ? v / 1000.0
                                                          : v;
    }
  }
  if (refusal) *refusal = firstRefusal;
  return firstRefusal.empty();
}

void ApplyNoiseBandSwitches(wxConfigBase &cfg, NoiseBandTable *bands, BatchSettings *s) {
  for (int j = 0; j < NoiseBandTable::kBandCount; ++j) {
    // A missing key gives 0, and the same value goes to both the record and the table.
    const long value = ConfigReadInt(cfg, bands->GetBandKey(j), 0);
    s->bandEnabled[j] = static_cast<int>(value);
    bands->SwitchBand(j, value);
  }
}

wxString ClassifierDisplayName(const wxString &name) {
  wxString shown = name;
  // Only the first "classifiers-" goes, every "_" becomes a blank: "classifiers-uk_south_v2" shows
  // as "uk south v2".
  shown.Replace("classifiers-", "", false);
  shown.Replace("_", " ");
  return shown;
}

void BatchSettings::BuildSettingsJson(ClassifierBase *c) {
  // All three are cleared first, so a part that does not apply (no classifier, clustering or noise
  // off) stays empty.
  classifierJson.clear();
  clusterJson.clear();
  noiseJson.clear();
  if (c) {
    // Durations are held in ms and written in seconds: a 2 ms minimum appears as 0.002000.
    classifierJson = nv::FormatC(
        "{\"min freq\":%.0f,\"max freq\":%.0f,\"min dur\":%.6f,\"max dur\":%6f,\"min calls\":%d,"
        "\"enhance\":\"%s\",\"sensitivity\":\"%s\",\"species\":[",
        window.minFrequency, window.maxFrequency, window.minDuration / 1000.0, window.maxDuration / 1000.0, minCalls,
        rawZc != 0 ? "on" : "off", SensitivityText(c->GetRocIndex()));
    bool first = true;
    for (int i = 0; i < c->GetClassCount(); ++i) {
      if (!c->IsClassEnabled(i)) continue;
      if (!first) classifierJson += ",";
      first = false;
      classifierJson += "\"" + JsonEscape(c->GetClassCode(i)) + "\"";
    }
    classifierJson += "]}";
  }
  if (clusterMode != 0) {
    // The unsigned cast and modulo keep the exponent within 0 to 31 even for a negative mode: mode
    // 1 gives 2/375, about 0.00533, and -1 wraps to 31.
    const double win = std::ldexp(1.0, static_cast<int>(static_cast<unsigned>(clusterWindowMode) % 32u)) / 375.0;
    clusterJson = nv::FormatC(
        "{\"min freq\":%.15g,\"max freq\":%.15g,\"min dur\":%.15g,\"max dur\":%.15g,\"max gap\":%.15g,"
        "\"mode\":\"%s\",\"win\":%.15g,\"max states\":%d,\"max clusters\":%d,\"max dist merge\":%.15g,"
        "\"max dist scan\":%.15g}",
        window.minFrequency, window.maxFrequency, window.minDuration / 1000.0, window.maxDuration / 1000.0,
        window.maxGap, ClusterModeText(clusterMode), win, clusterMaxStates, clusterMaxClusters, clusterMaxDist,
        clusterMaxDistScan);
  }
  if (noiseEnabled != 0) {
    noiseJson = nv::FormatC("{\"period\":%d,\"adjust\":%.15g,\"SEL on\":%.15g,\"SEL off\":%.15g}", noisePeriod,
                            noiseAdjustDb, selOn, selOff);
  }
}
