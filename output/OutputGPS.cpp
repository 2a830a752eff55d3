#include "output/OutputGPS.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <wx/filename.h>

#include "analysis/OutputAnalysis.h"
#include "autoid/ClassifierBase.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "batch/ModuleSettings.h"
#include "batch/Worker.h"
#include "foundation/CloudPath.h"
#include "foundation/MetaForm.h"
#include "foundation/ProgramVersion.h"
#include "foundation/Timestamp.h"
#include "output/OutputZC.h"
#include "storage/FileBase.h"
#include "storage/VirtualTempFile.h"

namespace {

size_t TrailingNoiseFolders(const wxFileName &name) {
  const wxArrayString &dirs = name.GetDirs();
  size_t n = 0;
  while (n < dirs.size() && dirs[dirs.size() - 1 - n] == "NOISE") ++n;
  return n;
}

// The icon of the detection placemarks; never fetched by this program.
const char kTriggerIconUrl[] = "https://www.quellbrook.example/kml/noctivagrant-trig-64.png";

std::string Utf8(const wxString &text) {
  const wxScopedCharBuffer buffer = text.utf8_str();
  return std::string(buffer.data(), buffer.length());
}

// Placemark texts come from folder and file names, which may hold any character.
std::string XmlEscaped(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters other than tab and line ends cannot appear in XML 1.0.
        if (u < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') {
          out += '?';
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(&big[0], big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

// "-" for a negative coordinate, whole degrees, a five-digit fraction.
std::string KmlCoordinate(int value) {
  const int a = std::abs(value);
  return Format("%s%d.%05d", value < 0 ? "-" : "", a / 100000, a % 100000);
}

const char kKmlHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\r\n"
    "<!-- Quellbrook Noctivagrant %s -->\r\n"
    "<Document>\r\n"
    "    <Style id=\"track\">\r\n"
    "      <LineStyle>\r\n"
    "        <color>7f3fa3f1</color>\r\n"
    "        <width>10</width>\r\n"
    "      </LineStyle>\r\n"
    "    </Style>\r\n"
    "    <Style id=\"trig\">\r\n"
    "      <IconStyle>\r\n"
    "        <Icon>\r\n"
    "          <href>%s</href>\r\n"
    "        </Icon>\r\n"
    "      </IconStyle>\r\n"
    "    </Style>\r\n";

// Collects the text and hands it to the file in large pieces.
// The file is written beside its name and appears under it only once complete: a track
// the disk could take only in part is no KML at all.
class GpsWriter {
public:
  explicit GpsWriter(VirtualTempFile *file) : file_(file), cloud_(VfsIsCloudPath(file->GetPath())) {}
  void Add(const std::string &text) {
    text_ += text;
    if (text_.size() >= 65536) Flush();
  }
  void Flush() {
    if (text_.empty() || failed_) return;
    // A local part file answers 1 for a complete write, an object-store one the count.
    const int64_t wrote = file_->Write(text_.data(), text_.size());
    if (wrote != (cloud_ ? static_cast<int64_t>(text_.size()) : 1)) failed_ = true;
    text_.clear();
  }
  bool Failed() const { return failed_; }

private:
  VirtualTempFile *file_;
  bool cloud_;
  std::string text_;
  bool failed_ = false;
};

}  // namespace

OutputGPS::OutputGPS(Worker *worker, const BatchSettings *settings, OutputAnalysis *analysis, size_t wavStage,
                     size_t zcStage)
    : worker_(worker), settings_(settings), analysis_(analysis), wavStage_(wavStage), zcStage_(zcStage) {
  for (std::vector<Waiting> &list : waiting_) list.reserve(8);
}

OutputGPS::~OutputGPS() {
  if (begun_) EndTracks();
}

void OutputGPS::BeginFile(InputFile *input, FileBase *reader) {
  if (begun_) EndTracks();
  input_ = input;
  begun_ = true;
  rate_ = reader->GetSampleRate();
  channels_ = reader->GetChannels() >= 2 ? 2 : 1;
  frameLength_ = reader->GetFrameLength();
  zeroCrossing_ = reader->IsZeroCrossing();
  frameCount_ = 0;
  // The first frame with a position makes a waypoint.
  nextWaypointMs_ = -static_cast<int64_t>(settings_->gpsWaypointSeconds) * 1000;
  limitFrames_ = frameLength_ > 0 ? static_cast<int64_t>(rate_) * settings_->maxSegmentSeconds / frameLength_ : 0;
  for (Track &track : tracks_) track = Track();
  if (zeroCrossing_) tracks_[0].validPulses = reader->GetCallCount();
  // Only a detector that analysed the input (or a zero-crossing file's own count) says
  // how many calls a detection held; without one no point is judged noise.
  countsKnown_ = zeroCrossing_ || (analysis_ && DetectorAnalysesAudio(*settings_, Classifier()));
  followWav_ = worker_ && settings_->wavEnable != 0;
  followZc_ = worker_ && settings_->zcEnable != 0;
  // Zero-crossing files hold one channel each.
  splitFiles_ = !followWav_ || settings_->wavSplit != 0 || channels_ == 1;
  unended_ = 0;
  for (std::vector<Waiting> &list : waiting_) list.clear();
}

void OutputGPS::ProcessBlock(const int16_t *, unsigned mask, int tag, int latitude, int longitude) {
  if (!begun_) return;
  const int64_t t =
      rate_ > 0
          ? static_cast<int64_t>(std::floor(static_cast<double>(frameCount_) * 1000.0 * frameLength_ / rate_ + 0.5))
          : 0;
  ++frameCount_;
  const bool fix = latitude != 0 || longitude != 0;

  bool waypoint = false;
  if (fix) {
    const int64_t interval = static_cast<int64_t>(settings_->gpsWaypointSeconds) * 1000;
    if (t - nextWaypointMs_ >= interval) {
      waypoint = true;
      // Stay on the interval's grid, but never owe more than one waypoint: after a gap
      // (or a late first fix) the next one is an interval away, not due at once.
      nextWaypointMs_ = interval > 0 ? nextWaypointMs_ + interval * ((t - nextWaypointMs_) / interval) : t;
    }
  }

  if (!zeroCrossing_ && analysis_) {
    for (int c = 0; c < channels_; ++c) tracks_[c].validPulses = analysis_->GetValidPulseCount(c);
  }

  // The detections follow the worker's segments on every frame, whether or not it
  // carries a position; only the points need one. A channel that opens here keeps an
  // interleaved file open for a channel that ends here, as in the WAV output.
  unended_ |= mask & (channels_ == 2 ? 3u : 1u);
  bool limitReached = false;
  for (int c = 0; c < channels_; ++c) {
    Track &track = tracks_[c];
    if (mask & (1u << c)) {
      if (!track.open) {
        track.open = true;
        track.frames = 0;
        track.point = -1;
        track.pending = true;
        track.startMs = t;
        track.startTag = tag;
      }
      if (limitFrames_ > 0 && ++track.frames >= limitFrames_) {
        // The worker begins a new segment at the next frame; this one is completed when
        // the worker has ended it on every stage (SegmentEnded), with its class and its
        // calls.
        track.open = false;
        track.pending = false;
        track.cutAtLimit = track.point >= 0;
        limitReached = true;
      }
    } else if (track.open) {
      EndTrack(c);
      track.open = false;
      track.pending = false;
      SegmentEnded(c);
    }
  }
  if (!fix) return;

  bool detectionHere = false;
  int shared = -1;
  int64_t sharedStart = 0;
  for (int c = 0; c < channels_; ++c) {
    Track &track = tracks_[c];
    if (!track.pending) continue;
    track.pending = false;
    // Detections opened at the same frame share one point (it carries the first channel).
    if (shared >= 0 && sharedStart == track.startMs) {
      track.point = shared;
    } else {
      track.point = static_cast<int>(input_->gpsPoints.size());
      AddPoint(c, track.startMs, track.startTag, true, latitude, longitude);
      shared = track.point;
      sharedStart = track.startMs;
    }
    AwaitFile(track.point, c);
    if (track.startMs == t) detectionHere = true;
  }
  if (waypoint && !detectionHere && !limitReached) AddPoint(0, t, tag, false, latitude, longitude);
}

void OutputGPS::AddPoint(int channel, int64_t timeMs, int tag, bool detection, int latitude, int longitude) {
  std::vector<GpsPoint> &list = input_->gpsPoints;
  if (list.size() == list.capacity()) list.reserve(list.capacity() + kListStep);
  GpsPoint p;
  p.channel = channel;
  p.time = static_cast<int32_t>(timeMs);
  p.tag = tag;
  p.detection = detection ? 1 : 0;
  p.latitude = latitude;
  p.longitude = longitude;
  p.noise = 0;
  p.classIndex = -1;
  list.push_back(p);
}

void OutputGPS::AwaitFile(int point, int channel) {
  if (followWav_ || followZc_) waiting_[splitFiles_ ? channel : 0].push_back(Waiting{point, channel});
}

void OutputGPS::SegmentEnded(int channel) {
  if (!begun_ || channel < 0 || channel >= channels_) return;
  unended_ &= ~(1u << channel);
  Track &track = tracks_[channel];
  if (track.cutAtLimit) {
    if (!zeroCrossing_ && analysis_) track.validPulses = analysis_->GetValidPulseCount(channel);
    EndTrack(channel);
    track.cutAtLimit = false;
    track.point = -1;
  }
  if (!followWav_ && !followZc_) return;
  // Set by each output only for a file it kept from this segment; the worker empties
  // them when a segment starts. The WAV file names the point when there is one.
  wxString kept = followWav_ ? worker_->GetHandedMetadata(wavStage_, channel).Get("QB|*PATH") : wxString();
  bool shortName = false;
  if (kept.empty() && followZc_ && splitFiles_) {
    kept = worker_->GetHandedMetadata(zcStage_, channel).Get("QB|*PATH");
    shortName = OutputZC::KeptShortName(*settings_, worker_->GetSegmentMetadata(channel).Get("Timestamp"), kept);
  }
  // An interleaved file ends with the last of its channels; until then its points wait.
  if (kept.empty() && !splitFiles_ && unended_ != 0) return;
  std::vector<Waiting> &list = waiting_[splitFiles_ ? channel : 0];
  std::vector<GpsPoint> &points = input_->gpsPoints;
  if (!kept.empty() && !list.empty() && static_cast<size_t>(list.front().point) < points.size()) {
    const wxString name = WrittenName(kept, points[static_cast<size_t>(list.front().point)], shortName);
    if (!name.empty()) {
      const int index = static_cast<int>(input_->gpsFileNames.size());
      input_->gpsFileNames.push_back(name);
      for (const Waiting &w : list) {
        if (w.point >= 0 && static_cast<size_t>(w.point) < points.size()) {
          points[static_cast<size_t>(w.point)].written[w.channel == 1 ? 1 : 0] = index;
        }
      }
    }
  }
  list.clear();
}

wxString OutputGPS::WrittenName(const wxString &keptPath, const GpsPoint &point, bool shortName) const {
  // Read from the end of the kept path, which in the object store begins with the
  // account's prefix instead of the output folder as set: the input's relative folder,
  // the name's date folder, and one folder more when the file was moved into "NOISE".
  const wxString sep = wxFileName::GetPathSeparator();
  const wxFileName kept(keptPath);
  const wxString base = shortName ? kept.GetFullName() : input_->OutputName(point.time, point.channel, point.tag);
  const wxFileName intended(settings_->outputDirectory + sep + input_->relativeFolder + sep + base);
  const size_t moved = TrailingNoiseFolders(kept) > TrailingNoiseFolders(intended) ? 1 : 0;
  const size_t below = static_cast<size_t>(input_->depth) + wxFileName(base).GetDirCount() + moved;
  const wxArrayString &dirs = kept.GetDirs();
  if (below > dirs.size() || kept.GetName().empty()) return wxString();
  wxString name;
  for (size_t i = dirs.size() - below; i < dirs.size(); ++i) name += dirs[i] + sep;
  return name + kept.GetName();
}

void OutputGPS::EndTracks() {
  // Every detection ends here, so a shared point is judged with both channels' counts.
  // The worker's end of the input has let the detector finish its last segments; their
  // counts stay published until a channel's next segment starts.
  for (int c = 0; c < kMaxChannels; ++c) {
    tracks_[c].open = false;
    if (!zeroCrossing_ && analysis_ && c < channels_) tracks_[c].validPulses = analysis_->GetValidPulseCount(c);
  }
  for (int c = 0; c < kMaxChannels; ++c) EndTrack(c);
}

void OutputGPS::EndTrack(int channel) {
  if (!input_ || channel < 0 || channel >= kMaxChannels) return;
  const Track &track = tracks_[channel];
  std::vector<GpsPoint> &list = input_->gpsPoints;
  if (track.point < 0 || static_cast<size_t>(track.point) >= list.size()) return;
  GpsPoint &p = list[static_cast<size_t>(track.point)];
  if (countsKnown_ && track.validPulses < settings_->minCalls) {
    // A point shared with the other channel is noise only when that channel's
    // detection has ended with too few calls as well.
    bool othersQuiet = true;
    for (int o = 0; o < kMaxChannels; ++o) {
      if (o == channel || tracks_[o].point != track.point) continue;
      if (tracks_[o].open || tracks_[o].validPulses >= settings_->minCalls) othersQuiet = false;
    }
    if (othersQuiet) {
      p.noise = 1;
      p.channel = channel;
    }
  }
  const ClassifierInUse &classifier = Classifier();
  if (classifier.IsLoaded() && classOf_) {
    const int decided = classOf_(channel);
    if (decided >= 0 && decided < classifier.base->GetClassCount()) {
      p.classIndex = decided;
      p.channel = channel;
    }
  }
}

const ClassifierInUse &OutputGPS::Classifier() const {
  static const ClassifierInUse kNone;
  return worker_ ? worker_->GetBatch()->GetContext().classifier : kNone;
}

bool WriteGpsFile(Batch *batch, wxString *error) {
  const BatchSettings &s = *batch->GetSettings();
  if (s.gpsFormat == 0) return true;
  const bool csv = s.gpsFormat == 1;
  const wxString sep = wxFileName::GetPathSeparator();
  const wxString path = s.outputDirectory + sep + (csv ? "gps.csv" : "gps.kml");
  VirtualTempFile file(path);
  if (!file.IsOpened()) {
    *error = wxString::Format("Unable to create %s (%s)", path, file.GetLastError());
    return false;
  }
  GpsWriter out(&file);
  // Every row has eight fields: the header names all of them.
  out.Add(csv ? std::string("DATE,TIME,LATITUDE,NS,LONGITUDE,EW,NAME,LABEL\r\n")
              : Format(kKmlHead, kProgramVersion, kTriggerIconUrl));

  const BatchContext &context = batch->GetContext();
  ClassifierBase *classifier = context.classifier.base;
  const bool dropNoise = s.noiseOutput == 1 && context.globalMode == 0;
  int trackPoints = 0;
  for (int i = 0; i < batch->GetInputCount(); ++i) {
    const InputFile *input = batch->GetInput(i);
    // A recording that could not be read keeps nothing, its points neither.
    if (input->lost) continue;
    for (const GpsPoint &p : input->gpsPoints) {
      if (p.noise && dropNoise) continue;
      Timestamp when = input->startTime;
      when.AddSeconds(p.time / 1000, static_cast<double>(p.time % 1000));
      const std::string date = Format("%04d-%02d-%02d", when.year, when.month, when.day);
      const std::string time = Format("%02d:%02d:%02d", when.hour, when.minute, when.second);
      std::string name, label;
      if (p.detection) {
        const int written = p.written[p.channel == 1 ? 1 : 0];
        wxString base;
        if (written >= 0 && static_cast<size_t>(written) < input->gpsFileNames.size()) {
          base = input->gpsFileNames[static_cast<size_t>(written)];
        } else {
          base = input->OutputName(p.time, p.channel, p.tag);
          if (!input->relativeFolder.empty()) base = input->relativeFolder + sep + base;
        }
        name = Utf8(base);
        if (classifier && p.classIndex >= 0) {
          label = Utf8(classifier->GetClassCode(p.classIndex));
        } else if (p.noise) {
          label = "NOISE";
        } else if (classifier) {
          label = "NoID ";
        }
      }
      if (csv) {
        const int alat = std::abs(p.latitude), alon = std::abs(p.longitude);
        // A name holding a comma or quote keeps its row's columns.
        out.Add(Format("%s,%s,%2d.%05d,%c,%3d.%05d,%c,%s,%s\r\n", date.c_str(), time.c_str(), alat / 100000,
                       alat % 100000, p.latitude < 0 ? 'S' : 'N', alon / 100000, alon % 100000,
                       p.longitude < 0 ? 'W' : 'E', Utf8(CsvQuoteCell(wxString::FromUTF8(name.c_str()))).c_str(),
                       Utf8(CsvQuoteCell(wxString::FromUTF8(label.c_str()))).c_str()));
      } else if (p.detection) {
        out.Add("    <Placemark>\r\n      <styleUrl>#trig</styleUrl>\r\n      <description>" +
                XmlEscaped(label + " " + name) + "</description>\r\n      <TimeStamp><when>" + date + "T" + time +
                "</when></TimeStamp>\r\n      <Point>\r\n        <coordinates>" + KmlCoordinate(p.longitude) + "," +
                KmlCoordinate(p.latitude) + "</coordinates>\r\n      </Point>\r\n    </Placemark>\r\n");
      } else {
        ++trackPoints;
      }
    }
  }
  if (!csv) {
    if (trackPoints > 0) {
      out.Add(
          "    <Placemark>\r\n      <name>path</name>\r\n      <styleUrl>#track</styleUrl>\r\n      <LineString>\r\n"
          "        <tessellate>1</tessellate>\r\n        <coordinates>\r\n");
      for (int i = 0; i < batch->GetInputCount(); ++i) {
        if (batch->GetInput(i)->lost) continue;
        for (const GpsPoint &p : batch->GetInput(i)->gpsPoints) {
          if (p.detection || (p.noise && s.noiseOutput != 2)) continue;
          out.Add("          " + KmlCoordinate(p.longitude) + "," + KmlCoordinate(p.latitude) + ",0\r\n");
        }
      }
      out.Add("        </coordinates>\r\n      </LineString>\r\n    </Placemark>\r\n");
    }
    out.Add("</Document>\r\n</kml>\r\n");
  }
  out.Flush();
  if (out.Failed() || !file.Commit()) {
    *error = wxString::Format("Failed to write %s: %s", path, file.GetLastError());
    file.Discard();
    return false;
  }
  return true;
}
