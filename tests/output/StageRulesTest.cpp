// What the program's stages decide for themselves, through real batches: the WAV output
// refuses a recording whose rate its time expansion takes below 1 Hz, but only when it
// would take the recording; and the detector's values of each segment, set once in the
// segment's metadata, reach the rows of both file writers however the segment ended.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "OutputTestSupport.h"
#include "analysis/OutputAnalysis.h"
#include "batch/Batch.h"
#include "batch/InputFile.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "foundation/MetaFormSelection.h"
#include "tests/batch/BatchTestSupport.h"

using namespace outtest;

namespace stage_rules_test {

NV_THREADED_SUITE(WavRefusal)
NV_THREADED_TEST(DetectorValues, ReachBothWritersRowsAtEveryKindOfEnd)

struct RefusalCase {
  const char *label;
  int wavEnable;
  int rate;
  int timeExpansion;
  bool zeroCrossing;
  bool refused;
};

void PrintTo(const RefusalCase &k, std::ostream *os) { *os << k.label; }

class WavRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WavRefusal, NamesTheInputAsFailedBeforeAnyStageBeginsIt) {
  const RefusalCase &k = GetParam();
  PrepareProcess();
  batchtest::BatchFolder folder;
  BatchSettings s = OutputSettings(folder);
  s.wavEnable = k.wavEnable;
  s.wavTimeExpansion = k.timeExpansion;
  OutputParts parts;
  Script script;
  script.rate = k.rate;
  script.zeroCrossing = k.zeroCrossing;
  script.runs = {{20, 1, 0}};
  parts.scripts["slow.wav"] = script;
  std::unique_ptr<Batch> batch = RunBatch({folder.in + "/slow.wav"}, s, &parts);

  const std::string log = ReadTextFile(folder.out + "/log.txt");
  const std::string line =
      "INPUT " + folder.in + "/slow.wav " + (k.zeroCrossing ? std::string("0") : std::to_string(k.rate)) + "x1";
  EXPECT_NE(log.find(line + (k.refused ? " ERROR\r\n" : "\r\n")), std::string::npos) << log;
  ASSERT_EQ(batch->GetInputCount(), 1);
  EXPECT_EQ(batch->GetInput(0)->errors, k.refused ? 1 : 0);
  // A refused input has no file of the WAV output.
  bool wrote = false;
  for (const std::string &f : FilesBelow(folder.out)) wrote |= f.size() > 4 && f.substr(f.size() - 4) == ".wav";
  EXPECT_EQ(wrote, k.wavEnable != 0 && !k.refused);
}

INSTANTIATE_TEST_SUITE_P(Cases, WavRefusal,
                         ::testing::Values(RefusalCase{"RateBelowOneHertz", 1, 50, 100, false, true},
                                           RefusalCase{"RateOfOneHertz", 1, 100, 100, false, false},
                                           RefusalCase{"FactorBelowOneIsOne", 1, 50, 0, false, false},
                                           RefusalCase{"WavOutputOff", 0, 50, 100, false, false},
                                           RefusalCase{"ZeroCrossingInput", 1, 50, 100, true, false}),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) {
                           return std::string(info.param.label);
                         });

// The forms selected for one test: the recording rows give the path and the detector's
// count; the built-in forms are put back afterwards.
class CountForms {
public:
  explicit CountForms(const std::string &folder) {
    const std::string path = folder + "/forms.xml";
    WriteTextFile(path, std::string("<MetaForms><Form name=\"nv_recordings\"><Field><Key>QB|*PATH</Key></Field>"
                                    "<Field type=\"integer\"><Key>") +
                            OutputAnalysis::kValidPulsesKey + "</Key></Field></Form></MetaForms>");
    wxString reason;
    selected = SelectMetaForms(wxString::FromUTF8(path), &reason);
  }
  ~CountForms() { SelectMetaForms(wxString(), nullptr); }
  bool selected = false;
};

TEST(DetectorValues, ReachBothWritersRowsAtEveryKindOfEnd) {
  PrepareProcess();
  batchtest::BatchFolder folder;
  CountForms forms(folder.root);
  ASSERT_TRUE(forms.selected);
  BatchSettings s = OutputSettings(folder);
  s.wavEnable = 1;
  s.zcEnable = 1;
  s.maxSegmentSeconds = 1;
  OutputParts parts;
  Script script;
  // One frame is 1 ms. Calls every 100 ms from 50 ms; the mask drops for 0.4 to 0.5 s,
  // and the limit cuts the detection that follows at 1.5 s: segments of 4, 10 and 7
  // calls, ended by the drop, the limit and the end of the recording.
  script.samples = CallChannel(256000, 2.2, 0.05, 22, 9);
  script.runs = {{400, 1, 0}, {100, 0, 0}, {1700, 1, 0}};
  parts.scripts["R.wav"] = script;
  RunBatch({folder.in + "/R.wav"}, s, &parts);

  // Cells after "R:": path id, path key, then the form's path and count.
  std::map<std::string, std::vector<std::string>> counts;
  std::string inputCount = "none";
  for (const std::string &row : DatabaseRows(folder.out, "R:")) {
    std::vector<std::string> cells;
    size_t start = 2;
    for (size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1) {
      cells.push_back(row.substr(start, comma - start));
    }
    cells.push_back(row.substr(start));
    ASSERT_EQ(cells.size(), 4u) << row;
    const std::string &path = cells[2];
    if (path == folder.in + "/R.wav") {
      inputCount = cells[3];
      continue;
    }
    counts[path.substr(path.rfind('.'))].push_back(cells[3]);
  }
  const std::vector<std::string> calls = {"4", "10", "7"};
  EXPECT_EQ(counts[".wav"], calls);
  EXPECT_EQ(counts[".00#"], calls);
  EXPECT_EQ(counts.size(), 2u);
  // The recording as a whole is no segment.
  EXPECT_EQ(inputCount, "");
  // An internal key: no file carries it in its GUANO text.
  for (const std::string &f : FilesBelow(folder.out)) {
    if (f.size() < 4 || f.substr(f.size() - 4) != ".wav") continue;
    EXPECT_EQ(GuanoOf(ReadBytes(folder.out + "/" + f)).count(OutputAnalysis::kValidPulsesKey), 0u) << f;
  }
}

}  // namespace stage_rules_test
