#include "batch/BatchSettings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "analysis/NoiseBandTable.h"
#include "autoid/ClassifierBase.h"
#include "batch/CommandLine.h"
#include "batch/Globals.h"
#include "foundation/JsonValue.h"
#include "foundation/TextNumber.h"

namespace {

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

bool LooksLikeInlineComment(const wxString &text) {
  for (size_t i = 1; i < text.length(); ++i) {
    if ((text[i] == ';' || text[i] == '#') && (text[i - 1] == ' ' || text[i - 1] == '\t')) return true;
  }
  return false;
}

wxString ShownOnOneLine(const wxString &text, size_t limit) {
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

wxString ConfigReadText(wxConfigBase &cfg, const wxString &key, const wxString &def) {
  wxString text;
  if (!cfg.Read(key, &text)) return def;
  if (LooksLikeInlineComment(text)) WarnSetting(key, text, "is used whole", wxString());
  return text;
}

void ReadBatchSettings(wxConfigBase &cfg, int globalMode, const CommandLineOptions &o, BatchSettings *s,
                       InputSwitches *sw, wxString *classifierName, wxString *refusal) {
  static_cast<ClusterOptions &>(*s) = o;

  // A day, an hour, ten megahertz: far above any recording's segment, call or band.
  constexpr double kDaySeconds = 86400, kHourMs = 3600000, kTopHz = 10000000;
  constexpr double kAny = std::numeric_limits<double>::max();
  wxString firstRefusal;
  auto refuse = [&](const wxString &text) {
    if (firstRefusal.empty()) firstRefusal = text;
  };
  auto I = [&](const char *key, long def) {
    const long v = ConfigReadInt(cfg, key, def);
    if (v < INT_MIN || v > INT_MAX) {
      refuse(SettingOutOfRange(key, wxString::Format("%ld", v), INT_MIN, INT_MAX));
      return static_cast<int>(def);
    }
    return static_cast<int>(v);
  };
  // Reals that become integers somewhere (frames, bins, milliseconds): a value the
  // conversion cannot hold is refused here instead of being converted undefined.
  auto R = [&](const char *key, double def, double lo, double hi) {
    const double v = ConfigReadReal(cfg, key, def);
    if (!(v >= lo && v <= hi)) {
      const wxString shown = nv::FormatC("%g", v);
      refuse(hi == kAny ? wxString::Format("Setting %s value %s is not a finite number", key, shown)
                        : SettingOutOfRange(key, shown, lo, hi));
      return def;
    }
    return v;
  };

  auto T = [&](const char *key) { return ConfigReadText(cfg, key, wxString()); };

  s->inputDirectory = T("/input/directory");
  s->inputDriveLabel = T("/input/drivelabel");
  sw->recurse = I("/input/subdirs", 1) != 0;
  // The kinds' switches are read in the file's old order, so that their warnings and a
  // refusal among them come as they always came; a new kind's switch joins them here.
  auto Enable = [&](RecordingKind kind) {
    const RecordingKindEntry &entry = RecordingKindOf(kind);
    sw->kinds.Set(kind, I(entry.switchKey, entry.enabledByDefault ? 1 : 0) != 0);
  };
  static_assert(kRecordingKindCount == 3, "each kind's switch is read");
  Enable(RecordingKind::kQbc);
  Enable(RecordingKind::kWav);
  s->inputTimeExpansion = I("/input/wav/te", 0);
  Enable(RecordingKind::kZc);
  s->gpsFuzz = R("/input/gpsfuzz", 0, -kAny, kAny);
  s->outputDirectory = T("/output/directory");
  s->outputDriveLabel = T("/output/drivelabel");
  s->outputSubdirs = I("/output/subdirs", 0);
  s->wavEnable = I(globalMode == 0 ? "/output/wav/enable0" : "/output/wav/enable1", 0);
  s->wavCompress = I("/output/wav/compress", 0);
  s->wavTimeExpansion = I("/output/wav/te", 1);
  // The written rate is the real rate divided by it: below 1 the output uses 1.
  if (s->wavTimeExpansion < 1 && cfg.HasEntry("/output/wav/te")) {
    WarnSetting("/output/wav/te", wxString::Format("%d", s->wavTimeExpansion), "is below 1", "1 is used");
  }
  s->wavSplit = I("/output/wav/split", 1);
  s->maxSegmentSeconds = static_cast<int>(std::trunc(R("/output/max", 0, 0, kDaySeconds)));
  s->zcEnable = I("/output/zc/enable", 0);
  s->zcDivRatio = I("/output/zc/divratio", 8);
  s->zc83 = I("/output/zc/83", 0);
  s->zcDotZc = I("/output/zc/dotzc", 0);
  s->gpsFormat = I("/output/gps/format", 0);
  s->gpsWaypointSeconds = static_cast<int>(std::trunc(R("/output/gps/waypoint", 60, 0, kDaySeconds)));
  s->noiseOutput = I("/output/noise", 2);
  s->minCalls = I("/analysis/mincalls", 2);
  s->rawZc = I("/analysis/rawzc", 1);
  s->removeDc = I("/analysis/removedc", 0);
  DetectionWindow &w = s->window;
  if (globalMode == 0) {
    // The keys' units are kHz, ms and ms; the window's defaults are these keys' defaults.
    const DetectionWindow bat;
    w.minFrequency = R("/analysis/freqmin0", bat.minFrequency / 1000.0, 0, kTopHz / 1000) * 1000.0;
    w.maxFrequency = R("/analysis/freqmax0", bat.maxFrequency / 1000.0, 0, kTopHz / 1000) * 1000.0;
    w.minDuration = R("/analysis/durmin0", bat.minDuration, 0, kHourMs);
    w.maxDuration = R("/analysis/durmax0", bat.maxDuration, 0, kHourMs);
    w.maxGap = R("/analysis/maxgap0", bat.maxGap * 1000.0, 0, kHourMs) / 1000.0;
  } else {
    w.minFrequency = R("/analysis/freqmin_1", 250, 0, kTopHz);
    w.maxFrequency = R("/analysis/freqmax_1", 10000, 0, kTopHz);
    w.minDuration = R("/analysis/durmin_1", 0.1, 0, kHourMs / 1000) * 1000.0;
    w.maxDuration = R("/analysis/durmax_1", 7.5, 0, kHourMs / 1000) * 1000.0;
    w.maxGap = R("/analysis/maxgap_1", 0.35, 0, kHourMs / 1000);
  }
  s->noiseEnabled = I("/noise/enabled", 0);
  s->noisePeriod = I("/noise/period", 60);
  s->noiseMin = I("/noise/min", 0);
  s->noiseMax = I("/noise/max", 0);
  s->noiseMean = I("/noise/mean", 1);
  s->noiseSelCum = I("/noise/selcum", 0);
  s->noiseAdjustDb = R("/noise/adjdb", 0, -kAny, kAny);
  s->selOn = R("/noise/selon", 12, -kAny, kAny);
  s->selOff = R("/noise/seloff", 3, -kAny, kAny);
  s->clusterMode = I("/cluster/mode", 0);
  s->clusterRead = T("/cluster/read");
  s->clusterRead2 = T("/cluster/read2");
  s->clusterWindowMode = I("/cluster/windowmode", 1);
  s->clusterMaxStates = I("/cluster/maxstates", 12);
  s->clusterMaxClusters = I("/cluster/maxclusters", 500);
  s->clusterMaxDist = R("/cluster/maxdist", 0.5, -kAny, kAny);
  s->clusterMaxDistScan = R("/cluster/maxdistscan", 1, -kAny, kAny);
  *classifierName = T("/classifier/classifier");
  if (refusal) *refusal = firstRefusal;
}

void ApplyNoiseBandSwitches(wxConfigBase &cfg, BatchSettings *s) {
  g_noiseBandTable = new NoiseBandTable;
  for (int j = 0; j < NoiseBandTable::kBandCount; ++j) {
    const long value = ConfigReadInt(cfg, g_noiseBandTable->GetBandKey(j), 0);
    s->bandEnabled[j] = static_cast<int>(value);
    g_noiseBandTable->SwitchBand(j, value);
  }
}

wxString ClassifierDisplayName(const wxString &name) {
  wxString shown = name;
  shown.Replace("classifiers-", "", false);
  shown.Replace("_", " ");
  return shown;
}

void BatchSettings::BuildSettingsJson(ClassifierBase *c) {
  classifierJson.clear();
  clusterJson.clear();
  noiseJson.clear();
  if (c) {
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
