// The GPS output through real batches with scripted positions: waypoints, detection
// points cut like the worker's segments, noise marking, and the "gps.csv" and "gps.kml"
// files (the KML checked by xmllint).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <wx/filename.h>

#include "OutputTestSupport.h"
#include "batch/Batch.h"
#include "fixtures/BatSignals.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZcFixtures.h"
#include "tests/batch/BatchTestSupport.h"

using namespace outtest;

namespace output_gps_test {

NV_THREADED_SUITE(GpsNames)
NV_THREADED_SUITE(GpsOutput)
NV_THREADED_SUITE(GpsStereoNoise)
NV_THREADED_SUITE(GpsWaypoints)

constexpr int kLat = -350000;   // -3.5 degrees
constexpr int kLon = 15125000;  // 151.25 degrees

BatchSettings GpsSettings(const batchtest::BatchFolder &folder, int format) {
  BatchSettings s = OutputSettings(folder);
  s.gpsFormat = format;
  return s;
}

std::vector<std::string> CsvLines(const std::string &outFolder) {
  const std::string text = ReadTextFile(outFolder + "/gps.csv");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back("UNTERMINATED:" + text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string Row(const std::string &time, const std::string &name = "", const std::string &label = "") {
  return "2020-01-01," + time + ", 3.50000,S,151.25000,E," + name + "," + label;
}

struct WaypointCase {
  const char *label;
  std::vector<FrameRun> runs;  // mono 256 kHz: one frame per ms
  std::vector<std::string> times;
};

class GpsWaypoints : public ::testing::TestWithParam<WaypointCase> {};

TEST_P(GpsWaypoints, FollowTheIntervalFromTheFirstFix) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = GpsSettings(folder, 1);
  OutputParts parts;
  Script script;
  script.runs = GetParam().runs;
  parts.scripts["W_20200101_000000.wav"] = script;
  RunBatch({folder.in + "/W_20200101_000000.wav"}, s, &parts);
  std::vector<std::string> want = {"DATE,TIME,LATITUDE,NS,LONGITUDE,EW,NAME,LABEL"};
  for (const std::string &t : GetParam().times) want.push_back(Row(t));
  EXPECT_EQ(CsvLines(folder.out), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpsWaypoints,
    ::testing::Values(WaypointCase{"TenMinutes",
                                   {{600000, 0, 0, kLat, kLon}},
                                   {"00:00:00", "00:01:00", "00:02:00", "00:03:00", "00:04:00", "00:05:00", "00:06:00",
                                    "00:07:00", "00:08:00", "00:09:00"}},
                      // The first waypoint at the first fix, then one an interval further on the grid.
                      WaypointCase{
                          "LateFirstFix", {{150000, 0, 0, 0, 0}, {50000, 0, 0, kLat, kLon}}, {"00:02:30", "00:03:00"}},
                      // A gap in the fixes is not made up for with a burst of waypoints.
                      WaypointCase{"Gap",
                                   {{60000, 0, 0, kLat, kLon}, {190000, 0, 0, 0, 0}, {50000, 0, 0, kLat, kLon}},
                                   {"00:00:00", "00:04:10"}}),
    [](const ::testing::TestParamInfo<WaypointCase> &info) { return std::string(info.param.label); });

TEST(GpsOutput, CsvPositionsCarryTheirHemispheres) {
  PrepareProcess();
  struct Case {
    int latitude, longitude;
    const char *fields;
  };
  const std::vector<Case> cases = {{-350000, 15125000, " 3.50000,S,151.25000,E"},
                                   {4050000, -7399999, "40.50000,N, 73.99999,W"},
                                   {-1, -1, " 0.00001,S,  0.00001,W"},
                                   {-9000000, -18000000, "90.00000,S,180.00000,W"},
                                   {100000, 0, " 1.00000,N,  0.00000,E"}};
  batchtest::BatchFolder folder;
  BatchSettings s = GpsSettings(folder, 1);
  OutputParts parts;
  std::vector<std::string> inputs, want = {"DATE,TIME,LATITUDE,NS,LONGITUDE,EW,NAME,LABEL"};
  for (size_t i = 0; i < cases.size(); ++i) {
    Script script;
    script.runs = {{10, 0, 0, cases[i].latitude, cases[i].longitude}};
    const std::string name = "P" + std::to_string(i) + "_20200101_000000.wav";
    parts.scripts[name] = script;
    inputs.push_back(folder.in + "/" + name);
    want.push_back(std::string("2020-01-01,00:00:00,") + cases[i].fields + ",,");
  }
  RunBatch(inputs, s, &parts);
  EXPECT_EQ(CsvLines(folder.out), want);
}

// A detection on channel 1 that runs past "/output/max": one point per segment, each
// named like the WAV file of that segment.
TEST(GpsOutput, DetectionPointsFollowTheWorkersSegments) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = GpsSettings(folder, 1);
  s.wavEnable = 1;
  s.maxSegmentSeconds = 1;
  s.gpsWaypointSeconds = 3600;
  OutputParts parts;
  Script script;
  script.channels = 2;  // 0.5 ms frames
  script.runs = {{200, 0, 0, kLat, kLon}, {3000, 2, 0, kLat, kLon}, {100, 0, 0, kLat, kLon}};
  parts.scripts["D_20200101_000000.wav"] = script;
  RunBatch({folder.in + "/D_20200101_000000.wav"}, s, &parts);

  const std::vector<std::string> files = FilesBelow(folder.out);
  const std::vector<std::string> wavs = {"D_1_20200101_000000_100.wav", "D_1_20200101_000001_100.wav"};
  for (const std::string &w : wavs) EXPECT_NE(std::find(files.begin(), files.end(), w), files.end()) << w;
  EXPECT_EQ(CsvLines(folder.out), (std::vector<std::string>{"DATE,TIME,LATITUDE,NS,LONGITUDE,EW,NAME,LABEL",
                                                            Row("00:00:00"), Row("00:00:00", "D_1_20200101_000000_100"),
                                                            Row("00:00:01", "D_1_20200101_000001_100")}));
}

// A detection's point names the file the WAV output kept for it: a name stepped aside
// from one already taken (also at the length limit and at the end of the input), the
// late tag's name, the "NOISE" folder, the interleaved file of both channels. Where the
// WAV output is off the zero-crossing output's file names them; with neither, the points
// keep their segments' names.
struct NameCase {
  const char *label;
  int wav, noise, split, maxSeconds;
  std::vector<std::pair<std::string, Script>> inputs;  // below the input folder, in batch order
  std::vector<std::string> rows;                       // after the head
  int subdirs = 0;                                     // "/output/subdirs"
  int zc = 0, zc83 = 0, dotZc = 0;                     // the zero-crossing output
  const char *extension = ".wav";                      // of the named files
  const char *blocked = nullptr;                       // a folder made where this output file would go
};

void PrintTo(const NameCase &k, std::ostream *os) { *os << k.label; }

Script Runs(std::vector<FrameRun> runs, int channels = 1, std::vector<int16_t> samples = {}) {
  Script script;
  script.channels = channels;
  script.samples = std::move(samples);
  for (FrameRun &run : runs) {
    run.latitude = kLat;
    run.longitude = kLon;
  }
  script.runs = std::move(runs);
  return script;
}

// A detection of `ms` from the start holding `calls` calls, then a pause.
Script OneDetection(int ms, int calls, uint64_t seed) {
  Script script = Runs({{ms, 1, 0}, {10, 0, 0}});
  script.render = [=] { return CallChannel(256000, ms / 1000.0 + 0.02, 0.01, calls, seed); };
  return script;
}

class GpsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(GpsNames, FollowTheWrittenFile) {
  PrepareProcess();
  const NameCase &k = GetParam();
  batchtest::BatchFolder folder;
  BatchSettings s = GpsSettings(folder, 1);
  s.wavEnable = k.wav;
  s.noiseOutput = k.noise;
  s.wavSplit = k.split;
  s.maxSegmentSeconds = k.maxSeconds;
  s.outputSubdirs = k.subdirs;
  s.zcEnable = k.zc;
  s.zc83 = k.zc83;
  s.zcDotZc = k.dotZc;
  s.gpsWaypointSeconds = 3600;
  OutputParts parts;
  std::vector<std::string> paths;
  for (const auto &input : k.inputs) {
    parts.scripts[input.first.substr(input.first.rfind('/') + 1)] = input.second;
    paths.push_back(folder.in + "/" + input.first);
  }
  if (k.blocked) wxFileName::Mkdir(wxString::FromUTF8(folder.out + "/" + k.blocked), 0755, wxPATH_MKDIR_FULL);
  RunBatch(paths, s, &parts);

  std::vector<std::string> want = {"DATE,TIME,LATITUDE,NS,LONGITUDE,EW,NAME,LABEL"};
  want.insert(want.end(), k.rows.begin(), k.rows.end());
  const std::vector<std::string> lines = CsvLines(folder.out);
  EXPECT_EQ(lines, want);
  // Every name is a file of the output folder (with an output on).
  const std::vector<std::string> files = FilesBelow(folder.out);
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t end = lines[i].rfind(','), start = lines[i].rfind(',', end - 1) + 1;
    const std::string name = lines[i].substr(start, end - start);
    const bool found = std::find(files.begin(), files.end(), name + k.extension) != files.end();
    EXPECT_EQ(found, k.wav != 0 || k.zc != 0) << name << k.extension;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpsNames,
    ::testing::Values(
        NameCase{"TakenNameStepsAside",
                 1,
                 0,
                 1,
                 0,
                 {{"D_20200101_000000.wav", Runs({{50, 1, 0}, {10, 0, 0}})},
                  {"D_20200101_000000.q4v", Runs({{80, 1, 0}, {10, 0, 0}})}},
                 {Row("00:00:00", "D_20200101_000000_000"), Row("00:00:00", "D_20200101_000000_000_dupA")}},
        // The worker ends these segments itself: at the limit (1 s), then with the input.
        NameCase{"TakenNameAtTheLimitAndTheEnd",
                 1,
                 0,
                 1,
                 1,
                 {{"L_20200101_000000.wav", Runs({{1500, 1, 0}})}, {"L_20200101_000000.q4v", Runs({{1500, 1, 0}})}},
                 {Row("00:00:00", "L_20200101_000000_000"), Row("00:00:01", "L_20200101_000001_000"),
                  Row("00:00:00", "L_20200101_000000_000_dupA"), Row("00:00:01", "L_20200101_000001_000_dupA")}},
        NameCase{"NoiseMovedIntoItsFolder",
                 1,
                 2,
                 1,
                 0,
                 {{"site/N_20200101_000000.wav", Runs({{100, 1, 0}, {10, 0, 0}})},
                  {"site/N_20200101_000000.q4v", Runs({{100, 1, 0}, {10, 0, 0}})}},
                 {Row("00:00:00", "site/NOISE/N_20200101_000000_000", "NOISE"),
                  Row("00:00:00", "site/NOISE/N_20200101_000000_000_dupA", "NOISE")}},
        // A detection the limit cuts is judged like any other: each segment's point is
        // noise, named by its moved file; deleted, it leaves no point.
        NameCase{"NoiseCutAtTheLimitMoved",
                 1,
                 2,
                 1,
                 1,
                 {{"C_20200101_000000.wav", Runs({{1500, 1, 0}, {10, 0, 0}})}},
                 {Row("00:00:00", "NOISE/C_20200101_000000_000", "NOISE"),
                  Row("00:00:01", "NOISE/C_20200101_000001_000", "NOISE")}},
        NameCase{
            "NoiseCutAtTheLimitDeleted", 1, 1, 1, 1, {{"C_20200101_000000.wav", Runs({{1500, 1, 0}, {10, 0, 0}})}}, {}},
        NameCase{"NoiseMovedBelowTheDateFolder",
                 1,
                 2,
                 1,
                 0,
                 {{"site/N_20200101_000000.wav", Runs({{100, 1, 0}, {10, 0, 0}})}},
                 {Row("00:00:00", "site/20200101/NOISE/N_20200101_000000_000", "NOISE")},
                 1},
        // An input folder of that name: only the quiet detection is moved.
        NameCase{"NoiseMovedFromAFolderNamedNoise",
                 1,
                 2,
                 1,
                 0,
                 {{"NOISE/Q_20200101_000000.wav", Runs({{100, 1, 0}, {10, 0, 0}})},
                  {"NOISE/C_20200101_000000.wav",
                   Runs({{450, 1, 0}, {10, 0, 0}}, 1, CallChannel(256000, 0.46, 0.05, 4, 3))}},
                 {Row("00:00:00", "NOISE/NOISE/Q_20200101_000000_000", "NOISE"),
                  Row("00:00:00", "NOISE/C_20200101_000000_000")}},
        NameCase{"LateTagRenames",
                 1,
                 0,
                 1,
                 0,
                 {{"T_20200101_000000.wav", Runs({{100, 1, 0}, {100, 1, 2}, {10, 0, 0}})}},
                 {Row("00:00:00", "T_B_20200101_000000_000")}},
        // Channel 0 from 0 to 0.1 s, channel 1 from 0.05 to 0.2 s (0.5 ms frames): one file.
        NameCase{"InterleavedFileNamesBothChannels",
                 1,
                 0,
                 0,
                 0,
                 {{"S_20200101_000000.wav", Runs({{100, 1, 0}, {100, 3, 0}, {200, 2, 0}, {10, 0, 0}}, 2)}},
                 {Row("00:00:00", "S_20200101_000000_000"), Row("00:00:00", "S_20200101_000000_000")}},
        NameCase{"WithoutWavOutputSegmentNamesStay",
                 0,
                 0,
                 1,
                 0,
                 {{"D_20200101_000000.wav", Runs({{50, 1, 0}, {10, 0, 0}})},
                  {"D_20200101_000000.q4v", Runs({{80, 1, 0}, {10, 0, 0}})},
                  {"T_20200101_000000.wav", Runs({{100, 1, 0}, {100, 1, 2}, {10, 0, 0}})}},
                 {Row("00:00:00", "D_20200101_000000_000"), Row("00:00:00", "D_20200101_000000_000"),
                  Row("00:00:00", "T_20200101_000000_000")}},
        // The zero-crossing output alone; its files need crossings, so these hold calls.
        NameCase{"ZeroCrossingFileNames",
                 0,
                 0,
                 1,
                 0,
                 {{"site/Z_20200101_000000.wav", OneDetection(300, 3, 1)}},
                 {Row("00:00:00", "site/Z_20200101_000000_000")},
                 0,
                 1,
                 0,
                 0,
                 ".00#"},
        NameCase{
            "ZeroCrossingTakenNameStepsAside",
            0,
            0,
            1,
            0,
            {{"D_20200101_000000.wav", OneDetection(300, 3, 2)}, {"D_20200101_000000.q4v", OneDetection(300, 3, 3)}},
            {Row("00:00:00", "D_20200101_000000_000"), Row("00:00:00", "D_20200101_000000_000_dupA")},
            0,
            1,
            0,
            1,
            ".zc"},
        // One call, below "/analysis/mincalls".
        NameCase{"ZeroCrossingNoiseMoved",
                 0,
                 2,
                 1,
                 0,
                 {{"site/N_20200101_000000.wav", OneDetection(100, 1, 4)}},
                 {Row("00:00:00", "site/20200101/NOISE/N_20200101_000000_000", "NOISE")},
                 1,
                 1,
                 0,
                 0,
                 ".00#"},
        // 8.3 names sit beside the date folders: "U" is 2020, "1" January.
        NameCase{"ZeroCrossingShortName",
                 0,
                 0,
                 1,
                 0,
                 {{"site/V_20200101_000000.wav", OneDetection(300, 3, 5)}},
                 {Row("00:00:00", "site/U1010000")},
                 1,
                 1,
                 1,
                 0,
                 ".00#"},
        NameCase{
            "BothOutputsTheWavFileNames",
            1,
            0,
            1,
            0,
            {{"D_20200101_000000.wav", OneDetection(300, 3, 6)}, {"D_20200101_000000.q4v", OneDetection(300, 3, 7)}},
            {Row("00:00:00", "D_20200101_000000_000"), Row("00:00:00", "D_20200101_000000_000_dupA")},
            0,
            1,
            1,
            0,
            ".wav"},
        // The WAV file cannot be committed over a folder of its name.
        NameCase{"WavFailedTheZeroCrossingFileNames",
                 1,
                 0,
                 1,
                 0,
                 {{"D_20200101_000000.wav", OneDetection(300, 3, 8)}},
                 {Row("00:00:00", "U1010000")},
                 0,
                 1,
                 1,
                 0,
                 ".00#",
                 "D_20200101_000000_000.wav"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

// A zero-crossing input is passed through; its point takes the file's 8.3 name.
TEST(GpsOutput, PassedThroughZeroCrossingFileNamesItsPoint) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = GpsSettings(folder, 1);
  s.zcEnable = 1;
  s.zc83 = 1;
  s.zcDotZc = 1;
  s.gpsWaypointSeconds = 3600;
  fixtures::ZcFileParts z;
  z.position = "S0350000 E15125000";
  std::vector<int64_t> intervals;
  for (int burst = 0; burst < 5; ++burst) {
    intervals.push_back(95000);
    intervals.insert(intervals.end(), 50, 100);
  }
  z.codes = fixtures::EncodeZcIntervals(intervals);
  wxFileName::Mkdir(wxString::FromUTF8(folder.in + "/site"), 0755, wxPATH_MKDIR_FULL);
  const std::string input = folder.in + "/site/P_20200101_000000.zc";
  const fixtures::Bytes bytes = fixtures::BuildZc(z);
  WriteTextFile(input, std::string(bytes.begin(), bytes.end()));
  RunBatch({input}, s, nullptr);
  EXPECT_TRUE(FileExists(folder.out + "/site/U1010000_00.zc"));
  EXPECT_EQ(CsvLines(folder.out), (std::vector<std::string>{"DATE,TIME,LATITUDE,NS,LONGITUDE,EW,NAME,LABEL",
                                                            Row("00:00:00", "site/U1010000_00")}));
}

// Bat mode with "/output/noise" 1: a detection without calls is left out, judged per
// channel. Channel 0 is quiet, channel 1 holds four calls from callsAt s (or none).
struct StereoNoiseCase {
  const char *label;
  double seconds;
  uint64_t leftSeed, rightSeed;
  double callsAt;  // < 0: channel 1 quiet too
  std::vector<FrameRun> runs;
  const char *input;
  const char *point;  // the CSV row's name; nullptr: no row
};

class GpsStereoNoise : public ::testing::TestWithParam<StereoNoiseCase> {};

TEST_P(GpsStereoNoise, LeavesOutDetectionsWithoutCalls) {
  PrepareProcess();
  const StereoNoiseCase &nc = GetParam();
  batchtest::BatchFolder folder;
  BatchSettings s = GpsSettings(folder, 1);
  s.noiseOutput = 1;
  s.gpsWaypointSeconds = 3600;
  OutputParts parts;
  Script script;
  script.channels = 2;
  script.samples = fixtures::Interleave(QuietChannel(256000, nc.seconds, nc.leftSeed),
                                        nc.callsAt >= 0 ? CallChannel(256000, nc.seconds, nc.callsAt, 4, nc.rightSeed)
                                                        : QuietChannel(256000, nc.seconds, nc.rightSeed));
  script.runs = nc.runs;
  parts.scripts[nc.input] = script;
  RunBatch({folder.in + "/" + nc.input}, s, &parts);
  std::vector<std::string> want = {"DATE,TIME,LATITUDE,NS,LONGITUDE,EW,NAME,LABEL"};
  if (nc.point) want.push_back(Row("00:00:00", nc.point));
  EXPECT_EQ(CsvLines(folder.out), want);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, GpsStereoNoise,
    ::testing::Values(
        // Channel 0 from 0 to 0.2 s, channel 1 from 0.1 to 0.8 s (frames of 0.5 ms). The
        // end of channel 0's quiet detection must not mark channel 1's open detection,
        // whose calls come later, as noise.
        StereoNoiseCase{
            "QuietChannelEndingFirstLeavesTheOtherOpen",
            0.9,
            4,
            5,
            0.3,
            {{200, 1, 0, kLat, kLon}, {200, 3, 0, kLat, kLon}, {1200, 2, 0, kLat, kLon}, {200, 0, 0, kLat, kLon}},
            "X_20200101_000000.wav",
            "X_1_20200101_000000_100"},
        // Both channels opening at one frame share a point: it is noise only when
        // neither channel's detection held calls.
        StereoNoiseCase{"SharedPointWithCallsOnChannelOne",
                        0.6,
                        6,
                        7,
                        0.1,
                        {{1200, 3, 0, kLat, kLon}},
                        "B_20200101_000000.wav",
                        "B_0_20200101_000000_000"},
        StereoNoiseCase{"SharedPointWithoutCallsIsNoise",
                        0.6,
                        6,
                        7,
                        -1,
                        {{1200, 3, 0, kLat, kLon}},
                        "B_20200101_000000.wav",
                        nullptr}),
    [](const ::testing::TestParamInfo<StereoNoiseCase> &info) { return std::string(info.param.label); });

// Names reach the KML as XML text: a folder and a file name with "&" and "<" still give
// a well-formed file. Waypoints form the track, detections are placemarks.
TEST(GpsOutput, KmlIsWellFormedWithAnyNames) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = GpsSettings(folder, 2);
  OutputParts parts;
  Script script;
  script.runs = {{30000, 0, 0, kLat, kLon}, {10000, 1, 0, kLat, kLon}, {140000, 0, 0, kLat, kLon}};
  parts.scripts["c<d_20200101_000000.wav"] = script;
  RunBatch({folder.in + "/a&b/c<d_20200101_000000.wav"}, s, &parts);

  const std::string kml = folder.out + "/gps.kml";
  const ProgramResult lint = RunProgram("xmllint", {"--noout", kml});
  EXPECT_EQ(lint.status, 0) << lint.err;
  EXPECT_EQ(lint.err, "");
  const std::string text = ReadTextFile(kml);
  EXPECT_EQ(text.compare(0, 38, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), 0);
  EXPECT_NE(text.find("<description> a&amp;b/c&lt;d_20200101_000030_000</description>"), std::string::npos) << text;
  EXPECT_NE(text.find("<TimeStamp><when>2020-01-01T00:00:30</when></TimeStamp>"), std::string::npos);
  EXPECT_NE(text.find("<coordinates>151.25000,-3.50000</coordinates>"), std::string::npos);
  const std::string trackPoint = "          151.25000,-3.50000,0\r\n";
  size_t count = 0;
  for (size_t at = text.find(trackPoint); at != std::string::npos; at = text.find(trackPoint, at + 1)) ++count;
  EXPECT_EQ(count, 3u);  // waypoints at 0, 60 and 120 s
  EXPECT_EQ(text.substr(text.size() - 21), "</Document>\r\n</kml>\r\n");
  // An XPath count by libxml2 itself: one detection placemark and the track.
  const ProgramResult placemarks = RunProgram("xmllint", {"--xpath", "count(//*[local-name()='Placemark'])", kml});
  EXPECT_EQ(placemarks.out.substr(0, placemarks.out.find_last_not_of("\n") + 1), "2");
}

TEST(GpsOutput, BatchWithoutPositionsWritesHeadersOnly) {
  PrepareProcess();
  for (int format : {1, 2}) {
    batchtest::BatchFolder folder;
    BatchSettings s = GpsSettings(folder, format);
    OutputParts parts;
    Script script;
    script.runs = {{100, 1, 0, 0, 0}};
    parts.scripts["N.wav"] = script;
    RunBatch({folder.in + "/N.wav"}, s, &parts);
    if (format == 1) {
      EXPECT_EQ(CsvLines(folder.out), std::vector<std::string>{"DATE,TIME,LATITUDE,NS,LONGITUDE,EW,NAME,LABEL"});
    } else {
      const std::string kml = folder.out + "/gps.kml";
      EXPECT_EQ(RunProgram("xmllint", {"--noout", kml}).status, 0);
      EXPECT_EQ(ReadTextFile(kml).find("Placemark"), std::string::npos);
    }
  }
}

}  // namespace output_gps_test
