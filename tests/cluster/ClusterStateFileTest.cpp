/*
 * Covers the cluster state file ClusterModel writes with Write or Serialize and reads with Load or
 * the test helper ReadBytes. A tiny model from MakeTinyModel is written and its bytes checked
 * against the expected layout. The bytes are also checked against an outside python parser. Then
 * the file is read back into a model with fresh settings, compared field by field, and written
 * again to the same bytes. Damaged files must be refused with a stated reason and must leave the
 * caller's settings unchanged. Further tests cover names (width, length limit, UTF-8 with a
 * Latin-1 fallback), the class enable list, and a write that either fails leaving no file or
 * replaces the old one whole.
 */
#include <gtest/gtest.h>

#include <wx/filename.h>
#include <wx/mstream.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <wx/dir.h>
#include "tests/cluster/ClusterTestSupport.h"
#include "tests/fixtures/RunProgram.h"

namespace cluster_state_file_test {

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Header counts are stored big-endian. Floats and doubles are written by the damage cases below
// with memcpy, in the machine's own order.
uint32_t U32BE(const std::vector<uint8_t> &b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// "key value" lines of the outside parser.
std::map<std::string, std::string> ParseFields(const std::string &text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The split is at the first space, so values may contain spaces, such as quoted names. Lines
    // without a space are dropped, and a repeated key keeps its last value.
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) fields[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return fields;
}

double Num(const std::map<std::string, std::string> &f, const std::string &key) {
  auto it = f.find(key);
  EXPECT_NE(it, f.end()) << key;
  // A missing key fails the expectation and gives NaN, so the comparison that follows also fails
  // instead of std::stod throwing.
  return it == f.end() ? NAN : std::stod(it->second);
}

class StateFileTest : public ::testing::Test {
protected:
  // Each test gets its own temporary folder, removed in TearDown even when the test fails.
  void SetUp() override { dir_ = MakeTempFolder("nv-cluster-state"); }
  void TearDown() override { RemoveTree(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  std::string dir_;
};

struct SizeCase {
  std::string name;
  TinyModelShape shape;
  int V;
  uint32_t namesOffset;
  size_t size;
  // The expected byte 6 of the header, which differs by mode and by labelling.
  uint8_t flags;
};

class StateFileSizes : public StateFileTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(StateFileSizes, BytesMatchTheLayoutAndAnOutsideParser) {
  const SizeCase &c = GetParam();
  TinyModel t;
  MakeTinyModel(t, c.shape);
  EXPECT_EQ(t.model->VectorSize(), c.V);
  const std::string path = Path("m.nvc");
  ASSERT_TRUE(t.model->Write(wxString::FromUTF8(path.c_str())));
  const std::vector<uint8_t> bytes = ReadFile(path);
  // Write and Serialize must give the same bytes, so the later tests can use Serialize without
  // touching the disk.
  ASSERT_EQ(bytes.size(), c.size);
  EXPECT_EQ(bytes, t.model->Serialize());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "Nncs");
  // Byte 4 is the format version, which must be 1. Byte 5 is the revision, which is 3 for files
  // written now.
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[5], 3);
  // Byte 6: the cases give 0x02 for ultrasonic, 0x00 for audible and 0x03 for labelled ultrasonic.
  // So 0x02 marks ultrasonic and 0x01 marks labelled.
  EXPECT_EQ(bytes[6], c.flags);
  EXPECT_EQ(bytes[7], 0);
  EXPECT_EQ(U32BE(bytes, 8), c.namesOffset);
  EXPECT_EQ(U32BE(bytes, 12), static_cast<uint32_t>(c.shape.states));
  // Byte 8 is the names offset, 12 the state count, 20 the class count and 24 the cluster limit,
  // 700 here. The value at 16 is fixed at 2.
  EXPECT_EQ(U32BE(bytes, 16), 2u);
  EXPECT_EQ(U32BE(bytes, 20), c.shape.labels.size());
  EXPECT_EQ(U32BE(bytes, 24), 700u);

  // The python parser reads the file knowing only its mode. Agreeing with it checks the layout
  // from outside the C++ reader.
  const ProgramResult r = RunProgram("python3", {std::string(NV_SOURCE_DIR) + "/tests/tools/cluster_state.py", path,
                                                 c.shape.globalMode == 0 ? "ultrasonic" : "audible"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto f = ParseFields(r.out);
  EXPECT_EQ(Num(f, "size"), static_cast<double>(c.size));
  EXPECT_EQ(Num(f, "namesAt"), c.namesOffset);
  EXPECT_EQ(Num(f, "namesOffset"), c.namesOffset);
  EXPECT_EQ(Num(f, "V"), c.V);
  EXPECT_EQ(Num(f, "K"), c.shape.clusters);
  EXPECT_EQ(Num(f, "limits.0"), 15000);
  EXPECT_EQ(Num(f, "limits.4"), 0.25);
  const ClusterModel &m = *t.model;
  for (int i = 0; i < m.FeatureCount(); ++i) {
    EXPECT_DOUBLE_EQ(Num(f, "detectionMeans." + std::to_string(i)), m.DetectionMean(i));
    EXPECT_DOUBLE_EQ(Num(f, "detectionVariances." + std::to_string(i)), m.DetectionVariance(i));
    EXPECT_DOUBLE_EQ(Num(f, "detectionStds." + std::to_string(i)), m.DetectionStd(i));
  }
  EXPECT_EQ(Num(f, "frameMeans.n"), 12);
  EXPECT_DOUBLE_EQ(Num(f, "frameStds.1"), m.FrameStd(1));
  const HmmModel &h = m.GetHmm()->Model();
  EXPECT_FLOAT_EQ(Num(f, "hmm.mean.1"), h.mean[1]);
  EXPECT_FLOAT_EQ(Num(f, "hmm.std.0"), h.std[0]);
  EXPECT_FLOAT_EQ(Num(f, "hmm.logNormaliser.0"), h.logNormaliser[0]);
  const Centroid *c0 = m.Clusters()->Final().At(0);
  EXPECT_FLOAT_EQ(Num(f, "clusters.0.mean.5"), c0->Mean()[5]);
  EXPECT_FLOAT_EQ(Num(f, "clusters.0.std.5"), c0->Std()[5]);
  EXPECT_NEAR(c0->Std()[5], 0.25, 1e-6);
  EXPECT_EQ(Num(f, "names.n"), m.GetNameCount());
  if (c.shape.mode == 2) {
    // Two classes give exactly one pair, (0, 1).
    EXPECT_EQ(Num(f, "pairs.n"), 1);
    EXPECT_EQ(Num(f, "pairs.0.positive.0"), m.Pairwise(0, 1)->BytePositive()[0]);
    EXPECT_EQ(Num(f, "classFlags.0.1"), 1);
    // Names are printed quoted. An unlabelled model gets generated names, "cluster." followed by
    // the index.
    EXPECT_EQ(f.at("names.1"), "\"B\"");
  } else {
    EXPECT_EQ(f.at("names.0"), "\"cluster.0\"");
  }
}

INSTANTIATE_TEST_SUITE_P(Cluster, StateFileSizes,
                         ::testing::Values(SizeCase{"Ultrasonic", {0, 1, 1, 1, {"cluster"}}, 28, 768, 778, 0x02},
                                           SizeCase{"Audible", {1, 1, 1, 1, {"cluster"}}, 38, 848, 858, 0x00},
                                           SizeCase{
                                               "UltrasonicLabelled", {0, 2, 1, 1, {"A", "B"}}, 28, 827, 831, 0x03}),
                         [](const ::testing::TestParamInfo<SizeCase> &info) { return info.param.name; });

// Generated names are zero-padded to the digit count of K - 1. So 9 clusters need one digit, while
// 10 clusters need two, from "00" to "09".
TEST(ClusterNames, WidthFollowsTheClusterCount) {
  struct Case {
    int K;
    const char *first, *last;
  } cases[] = {{9, "cluster.0", "cluster.8"},
               {10, "cluster.00", "cluster.09"},
               {100, "cluster.000", "cluster.099"},
               {1000, "cluster.0000", "cluster.0999"}};
  for (const Case &c : cases) {
    TinyModel t;
    TinyModelShape shape;
    shape.clusters = c.K;
    MakeTinyModel(t, shape);
    // Names are made when the model is serialized, so this call comes before GetName.
    t.model->Serialize();
    ASSERT_EQ(t.model->GetNameCount(), c.K);
    EXPECT_EQ(t.model->GetName(0), c.first);
    EXPECT_EQ(t.model->GetName(c.K - 1), c.last);
  }
}

// Compares with exact equality, since a float read back must keep every bit it was written with.
void ExpectSameModel(const ClusterModel &a, const ClusterModel &b) {
  ASSERT_EQ(a.GetClassCount(), b.GetClassCount());
  for (int i = 0; i < a.FeatureCount(); ++i) {
    EXPECT_EQ(a.DetectionMean(i), b.DetectionMean(i));
    EXPECT_EQ(a.DetectionVariance(i), b.DetectionVariance(i));
    EXPECT_EQ(a.DetectionStd(i), b.DetectionStd(i));
  }
  for (int d = 0; d < 12; ++d) {
    EXPECT_EQ(a.FrameMean(d), b.FrameMean(d));
    EXPECT_EQ(a.FrameStd(d), b.FrameStd(d));
  }
  const HmmModel &ha = a.GetHmm()->Model(), &hb = b.GetHmm()->Model();
  ASSERT_EQ(ha.States(), hb.States());
  EXPECT_EQ(ha.mean, hb.mean);
  EXPECT_EQ(ha.variance, hb.variance);
  EXPECT_EQ(ha.std, hb.std);
  EXPECT_EQ(ha.logInitial, hb.logInitial);
  EXPECT_EQ(ha.logTransition, hb.logTransition);
  EXPECT_EQ(ha.logNormaliser, hb.logNormaliser);
  ASSERT_EQ(a.VectorSize(), b.VectorSize());
  ASSERT_EQ(a.ClusterCount(), b.ClusterCount());
  const int V = a.VectorSize();
  for (int k = 0; k < a.ClusterCount(); ++k) {
    const Centroid *ca = a.Clusters()->Final().At(k), *cb = b.Clusters()->Final().At(k);
    EXPECT_EQ(std::vector<float>(ca->Mean(), ca->Mean() + V), std::vector<float>(cb->Mean(), cb->Mean() + V));
    EXPECT_EQ(std::vector<float>(ca->Std(), ca->Std() + V), std::vector<float>(cb->Std(), cb->Std() + V));
  }
  ASSERT_EQ(a.HasPairwise(), b.HasPairwise());
  if (a.HasPairwise()) {
    for (int k = 0; k < a.ClusterCount(); ++k)
      for (int c = 0; c < a.GetClassCount(); ++c) EXPECT_EQ(a.ClassFlag(k, c), b.ClassFlag(k, c));
    for (int i = 0; i < a.GetClassCount(); ++i)
      for (int j = i + 1; j < a.GetClassCount(); ++j) {
        const Winnow *wa = a.Pairwise(i, j), *wb = b.Pairwise(i, j);
        ASSERT_EQ(wa == nullptr, wb == nullptr);
        if (!wa) continue;
        // A pairwise classifier read from a file is not trainable; only its byte weights are
        // compared.
        EXPECT_FALSE(wb->IsTrainable());
        EXPECT_EQ(std::vector<uint8_t>(wa->BytePositive(), wa->BytePositive() + V),
                  std::vector<uint8_t>(wb->BytePositive(), wb->BytePositive() + V));
        EXPECT_EQ(std::vector<uint8_t>(wa->ByteNegative(), wa->ByteNegative() + V),
                  std::vector<uint8_t>(wb->ByteNegative(), wb->ByteNegative() + V));
      }
  }
  ASSERT_EQ(a.GetNameCount(), b.GetNameCount());
  for (int i = 0; i < a.GetNameCount(); ++i) EXPECT_EQ(a.GetName(i), b.GetName(i));
}

struct RoundTripCase {
  std::string name;
  TinyModelShape shape;
};

class StateFileRoundTrip : public StateFileTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(StateFileRoundTrip, EveryFieldComesBackAndSettingsAreOverwritten) {
  TinyModel t;
  MakeTinyModel(t, GetParam().shape);
  const std::string path = Path("m.nvc");
  ASSERT_TRUE(t.model->Write(wxString::FromUTF8(path.c_str())));
  ClusterSettings s;
  s.globalMode = t.settings.globalMode;
  s.mode = 3;
  // The reader writes the file's values into s, so s starts as defaults in scan mode and is
  // checked afterwards.
  ClusterModel back(&s);
  ASSERT_TRUE(back.Load(wxString::FromUTF8(path.c_str()), nullptr));
  EXPECT_TRUE(back.IsLoaded());
  EXPECT_EQ(back.Revision(), 3);
  ExpectSameModel(*t.model, back);
  EXPECT_EQ(s.maxStates, t.settings.maxStates);
  EXPECT_EQ(s.windowMode, 2);
  EXPECT_EQ(s.maxClusters, 700);
  EXPECT_EQ(s.window.minFrequency, 15000);
  EXPECT_EQ(s.window.maxFrequency, 120000);
  EXPECT_EQ(s.window.minDuration, 2);
  EXPECT_EQ(s.window.maxDuration, 50);
  // Float equality holds because 0.25 is exact in binary.
  EXPECT_EQ(s.window.maxGap, 0.25f);  // stored as float
  // Only a labelled model, one with pairwise classifiers, has an enable mask.
  EXPECT_EQ(back.EnabledMask().empty(), !back.HasPairwise());
  // Writing the read model gives the same bytes again.
  s.mode = t.settings.mode;
  back.SetClassLabels(Labels(GetParam().shape.labels));  // a batch's labels name the classes written
  EXPECT_EQ(back.Serialize(), t.model->Serialize());
}

// The labelled audible case includes a name with a quote, a backslash, a space and a UTF-8 é, to
// test quoting and encoding both ways.
INSTANTIATE_TEST_SUITE_P(Cluster, StateFileRoundTrip,
                         ::testing::Values(RoundTripCase{"UltrasonicUnlabelled", {0, 1, 3, 4, {"cluster"}}},
                                           RoundTripCase{"AudibleUnlabelled", {1, 1, 2, 12, {"cluster"}}},
                                           RoundTripCase{"UltrasonicLabelled", {0, 2, 3, 3, {"A", "B", "C"}, false}},
                                           RoundTripCase{"AudibleLabelled",
                                                         {1, 2, 2, 2, {"A", "a\"b\\c \xC3\xA9", "C", "D"}}},
                                           RoundTripCase{"SingleLabel", {0, 2, 1, 2, {"only"}}}),
                         [](const ::testing::TestParamInfo<RoundTripCase> &info) { return info.param.name; });

TEST_F(StateFileTest, RejectsOtherModeMagicAndVersionAndReadsOldRevisions) {
  TinyModel t;
  MakeTinyModel(t, {0, 2, 1, 1, {"A", "B"}});
  const std::vector<uint8_t> good = t.model->Serialize();
  ClusterSettings ultrasonic, audible;
  audible.globalMode = 1;
  {
    // A file written in ultrasonic mode is refused by a model with audible settings, and the
    // reverse case follows.
    ClusterModel m(&audible);
    EXPECT_FALSE(ReadBytes(m, good));
    EXPECT_FALSE(m.IsLoaded());
  }
  TinyModel ta;
  MakeTinyModel(ta, {1, 1, 1, 1, {"cluster"}});
  {
    ClusterModel m(&ultrasonic);
    EXPECT_FALSE(ReadBytes(m, ta.model->Serialize()));
  }
  struct Patch {
    size_t at;
    uint8_t value;
    bool read;
  } patches[] = {{0, 'M', false}, {3, 'S', false}, {4, 2, false}, {4, 0, false},
                 {5, 0, true},    {5, 1, true},    {5, 2, true}};
  for (const Patch &p : patches) {
    std::vector<uint8_t> bytes = good;
    bytes[p.at] = p.value;
    ClusterSettings s;
    ClusterModel m(&s);
    EXPECT_EQ(ReadBytes(m, bytes), p.read) << p.at << " " << int(p.value);
    if (p.read) {
      EXPECT_EQ(m.Revision(), p.value);
    }
  }
  ClusterSettings s;
  ClusterModel m(&s);
  EXPECT_FALSE(m.Load(wxString::FromUTF8(Path("missing.nvc").c_str()), nullptr));
}

TEST(StateFileDamage, EveryProperPrefixIsRefused) {
  TinyModel t;
  MakeTinyModel(t, {0, 2, 1, 1, {"A", "B"}});
  const std::vector<uint8_t> good = t.model->Serialize();
  // 831 is the labelled ultrasonic size from the table above.
  ASSERT_EQ(good.size(), 831u);
  for (size_t n = 0; n < good.size(); ++n) {
    ClusterSettings s;
    ClusterModel m(&s);
    // Every length from 0 to 830 must fail, with no prefix short enough to slip through.
    ASSERT_FALSE(ReadBytes(m, std::vector<uint8_t>(good.begin(), good.begin() + n))) << n;
    // maxStates is still the default 12, so no setting was written from a file that was then
    // refused.
    EXPECT_EQ(s.maxStates, 12) << n;  // settings untouched by a refused file
  }
  ClusterSettings s;
  ClusterModel m(&s);
  EXPECT_TRUE(ReadBytes(m, good));
}

TEST(StateFileDamage, BadSizesAndLimitsAreRefusedWithoutLargeAllocations) {
  TinyModel t;
  MakeTinyModel(t, {0, 2, 1, 1, {"A", "B"}});
  const std::vector<uint8_t> good = t.model->Serialize();
  // Overwrites bytes of a copy starting at at; good is left as it is.
  auto patched = [&](size_t at, std::vector<uint8_t> b) {
    std::vector<uint8_t> bytes = good;
    for (size_t i = 0; i < b.size(); ++i) bytes[at + i] = b[i];
    return bytes;
  };
  const std::vector<std::vector<uint8_t>> bad = {
      patched(12, {0, 0, 0, 0}),              // no states
      patched(12, {0x80, 0, 0, 0}),           // negative states
      patched(12, {0x7F, 0xFF, 0xFF, 0xFF}),  // states whose vectors cannot be sized
      patched(12, {0, 0, 0x40, 0}),           // 16384 states: far more bytes than the file has
      patched(20, {0x7F, 0xFF, 0xFF, 0xFF}),  // classes
      patched(20, {0xFF, 0xFF, 0xFF, 0xFF}),
      patched(28, {0, 0, 0xC0, 0x7F}),         // a NaN limit
      patched(40, {0, 0, 0x80, 0x7F}),         // an infinite limit
      patched(540, {0x7F, 0xFF, 0xFF, 0xFF}),  // clusters
      patched(540, {0xFF, 0xFF, 0xFF, 0xF0}),
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    ClusterSettings s;
    ClusterModel m(&s);
    // Only the refusal is checked; memory use is not measured here.
    EXPECT_FALSE(ReadBytes(m, bad[i])) << i;
  }
}

// Files of full length whose content cannot make a working model, made from a good one
// (ultrasonic, S = 1, K = 1, two classes): each refused with its reason, the settings
// left as they were.
TEST(StateFileDamage, UnusableContentIsRefusedWithItsReason) {
  TinyModel t;
  MakeTinyModel(t, {0, 2, 1, 1, {"A", "B"}});
  const std::vector<uint8_t> good = t.model->Serialize();
  ASSERT_EQ(good.size(), 831u);
  auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  };
  auto putFloat = [](std::vector<uint8_t> &b, size_t at, float v) { std::memcpy(&b[at], &v, 4); };
  auto putDouble = [](std::vector<uint8_t> &b, size_t at, double v) { std::memcpy(&b[at], &v, 8); };
  const struct {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *reason;  // empty: any
  } cases[] = {
      // The body shifts; padding keeps the file long enough to be read to its end.
      {"one state too many",
       [&](std::vector<uint8_t> &b) {
         // With two states the HMM block grows and everything after it moves. The 4096 zero bytes
         // let the read reach its end, so the file fails on content and not on length.
         put32(b, 12, 2);
         b.resize(b.size() + 4096, 0);
       },
       ""},
      {"names offset one on", [&](std::vector<uint8_t> &b) { put32(b, 8, 828); },
       "the names do not start where the body ends (damaged header)"},
      {"no clusters", [&](std::vector<uint8_t> &b) { put32(b, 540, 0); }, "no vocalization clusters"},
      {"no classes in a labelled file", [&](std::vector<uint8_t> &b) { put32(b, 20, 0); },
       "no classes in a labelled model"},
      {"NaN state variance", [&](std::vector<uint8_t> &b) { putFloat(b, 512, NAN); },
       "a state variance or deviation is not above 0"},
      {"zero state deviation", [&](std::vector<uint8_t> &b) { putFloat(b, 520, 0.0f); },
       "a state variance or deviation is not above 0"},
      {"zero detection deviation", [&](std::vector<uint8_t> &b) { putDouble(b, 224, 0.0); },
       "a normalising variance or deviation is not above 0"},
      {"negative detection variance", [&](std::vector<uint8_t> &b) { putDouble(b, 136, -1.0); },
       "a normalising variance or deviation is not above 0"},
      {"zero frame deviation", [&](std::vector<uint8_t> &b) { putDouble(b, 408, 0.0); },
       "a normalising variance or deviation is not above 0"},
      {"NaN detection mean", [&](std::vector<uint8_t> &b) { putDouble(b, 48, NAN); },
       "a normalising mean is not a number"},
      {"NaN state mean", [&](std::vector<uint8_t> &b) { putFloat(b, 504, NAN); }, "a state mean is not a number"},
      {"NaN cluster mean", [&](std::vector<uint8_t> &b) { putFloat(b, 548, NAN); }, "a cluster mean is not a number"},
      {"minimum frequency above the maximum", [&](std::vector<uint8_t> &b) { putFloat(b, 28, 130000.0f); },
       "the minimum frequency is above the maximum"},
      {"minimum duration above the maximum", [&](std::vector<uint8_t> &b) { putFloat(b, 36, 60.0f); },
       "the minimum duration is above the maximum"},
      {"negative maximum duration", [&](std::vector<uint8_t> &b) { putFloat(b, 40, -1.0f); },
       "a detection limit is negative"},
      // Values that pass in double precision but not in the single precision they are
      // used in: each would leave every scanned detection without a row.
      {"detection deviation below a float's range", [&](std::vector<uint8_t> &b) { putDouble(b, 224, 1e-300); },
       "a normalising variance or deviation is beyond the range of a float"},
      {"detection variance above a float's range", [&](std::vector<uint8_t> &b) { putDouble(b, 136, 1e39); },
       "a normalising variance or deviation is beyond the range of a float"},
      {"frame deviation below a float's range", [&](std::vector<uint8_t> &b) { putDouble(b, 408, 1e-40); },
       "a normalising variance or deviation is beyond the range of a float"},
      {"frame mean of 1e300", [&](std::vector<uint8_t> &b) { putDouble(b, 312, 1e300); },
       "a normalising mean is too large for its deviation in a float"},
      {"detection mean too large for its variance", [&](std::vector<uint8_t> &b) { putDouble(b, 48, 1e30); },
       "a normalising mean is too large for its deviation in a float"},
      {"state mean of 3e38", [&](std::vector<uint8_t> &b) { putFloat(b, 504, 3e38f); },
       "a state mean is too large for its variance in a float"},
      {"state variance below a float's range", [&](std::vector<uint8_t> &b) { putFloat(b, 512, 1e-40f); },
       "a state variance or deviation is beyond the range of a float"},
      {"log initial probability of +inf", [&](std::vector<uint8_t> &b) { putFloat(b, 528, INFINITY); },
       "a state probability is beyond the range of a float"},
      {"log transition probability of -inf", [&](std::vector<uint8_t> &b) { putFloat(b, 532, -INFINITY); },
       "a state probability is beyond the range of a float"},
      {"log probability whose inverse is no float", [&](std::vector<uint8_t> &b) { putFloat(b, 532, -100.0f); },
       "a state probability is beyond the range of a float"},
      {"NaN log normaliser", [&](std::vector<uint8_t> &b) { putFloat(b, 536, NAN); },
       "a state probability is not a number"},
      {"cluster mean whose length is no float", [&](std::vector<uint8_t> &b) { putFloat(b, 548, 3e38f); },
       "a cluster mean is beyond the range of a float"},
  };
  {
    ClusterSettings s;
    ClusterModel m(&s);
    // why starts non-empty, to show that a successful read clears it.
    wxString why = "untouched";
    ASSERT_TRUE(ReadBytes(m, good, &why));
    EXPECT_TRUE(why.empty());
    // Names start at 827, which is 4 bytes before the end of "A\0B\0".
    EXPECT_EQ(m.NamesOffset(), 827);
  }
  for (const auto &k : cases) {
    std::vector<uint8_t> bytes = good;
    k.damage(bytes);
    ClusterSettings s;
    ClusterModel m(&s);
    wxString why;
    EXPECT_FALSE(ReadBytes(m, bytes, &why)) << k.what;
    EXPECT_FALSE(m.IsLoaded()) << k.what;
    EXPECT_EQ(s.maxStates, 12) << k.what;
    // An empty expected reason accepts any reason, as long as there is one.
    if (*k.reason)
      EXPECT_EQ(why, k.reason) << k.what;
    else
      EXPECT_FALSE(why.empty()) << k.what;
  }
}

// A name is at most 255 bytes, as in the reviewed table; a longer one would be copied
// into every row it names.
TEST(StateFileNames, NamesPast255BytesAreRefused) {
  // 255 bytes pass, while 256 and 100000 are refused with the same reason.
  for (size_t length : {255u, 256u, 100000u}) {
    TinyModel t;
    MakeTinyModel(t, {0, 2, 1, 1, {std::string(length, 'n'), "B"}});
    ClusterSettings s;
    ClusterModel m(&s);
    wxString why;
    const bool read = ReadBytes(m, t.model->Serialize(), &why);
    EXPECT_EQ(read, length <= 255) << length;
    EXPECT_EQ(why, read ? wxString() : wxString("a name is longer than 255 bytes")) << length;
  }
  // Measured as the name is written again: 200 bytes of an old one-byte-per-character
  // file are 400 as UTF-8.
  TinyModel t;
  MakeTinyModel(t, {0, 2, 1, 1, {std::string(200, 'n'), "B"}});
  std::vector<uint8_t> bytes = t.model->Serialize();
  // The last three bytes are the first name's terminator, then "B\0". This replaces the 200 'n'
  // bytes before them with 0xE9, which is not valid UTF-8 on its own.
  std::fill(bytes.end() - 203, bytes.end() - 3, 0xE9);
  ClusterSettings s;
  ClusterModel m(&s);
  wxString why;
  EXPECT_FALSE(ReadBytes(m, bytes, &why));
  EXPECT_EQ(why, "a name is longer than 255 bytes");
}

TEST(StateFileNames, Utf8RoundTripAndLatin1Fallback) {
  TinyModel t;
  const std::string odd = "a\"b\\c \xC3\xA9";
  MakeTinyModel(t, {0, 2, 1, 1, {odd, "B"}});
  std::vector<uint8_t> bytes = t.model->Serialize();
  // The odd name is 8 bytes; with its zero, "B" and another zero the tail is 11 bytes.
  const std::string tail(bytes.end() - 11, bytes.end());
  EXPECT_EQ(tail, odd + std::string(1, '\0') + "B" + std::string(1, '\0'));
  // A name written one byte per character (0xE9 alone is no UTF-8) reads as Latin-1.
  bytes[bytes.size() - 5] = 0xE9;
  bytes.erase(bytes.end() - 4);
  ClusterSettings s;
  ClusterModel m(&s);
  ASSERT_TRUE(ReadBytes(m, bytes));
  // Read as Latin-1, the byte comes back as the same é the UTF-8 original gave.
  EXPECT_EQ(m.GetName(0), wxString::FromUTF8("a\"b\\c \xC3\xA9"));
}

TEST(StateFileEnable, ListSwitchesClassesOfLabelledModelsOnly) {
  struct Case {
    int mode;
    bool given;
    std::vector<std::string> enable;
    std::vector<uint8_t> mask;
  } cases[] = {{2, false, {}, {1, 1, 1}},
               {2, true, {"A", "C"}, {1, 0, 1}},
               {2, true, {"a", "B "}, {0, 0, 0}},  // exact, case-sensitive
               {2, true, {}, {0, 0, 0}},
               {1, true, {"cluster.0"}, {}}};
  for (const Case &c : cases) {
    TinyModel t;
    MakeTinyModel(t, {0, c.mode, 1, 3,
                      c.mode == 2 ? std::vector<std::string>{"A", "B", "C"} : std::vector<std::string>{"cluster"}});
    ClusterSettings s;
    s.enableGiven = c.given;
    for (const std::string &e : c.enable) s.enable.Add(e);
    ClusterModel m(&s);
    ASSERT_TRUE(ReadBytes(m, t.model->Serialize()));
    EXPECT_EQ(m.EnabledMask(), c.mask) << c.mode << " " << c.enable.size();
  }
}

TEST_F(StateFileTest, FailedWriteLeavesNoFileAndNamesReady) {
  TinyModel t;
  MakeTinyModel(t, {0, 1, 1, 3, {"cluster"}});
  // The folder does not exist, so opening the file fails.
  const std::string path = Path("no-such-folder/m.nvc");
  wxString reason;
  EXPECT_FALSE(t.model->Write(wxString::FromUTF8(path.c_str()), &reason));
  // The reason is the system's error text for the failed open.
  EXPECT_EQ(reason, "No such file or directory");
  EXPECT_FALSE(wxFileName::FileExists(wxString::FromUTF8(path.c_str())));
  // Names are made even when the write fails.
  ASSERT_EQ(t.model->GetNameCount(), 3);
  EXPECT_EQ(t.model->GetName(2), "cluster.2");
  // A good write replaces an older file only as a whole.
  const std::string good = Path("m.nvc");
  WriteTextFile(good, "old");
  ASSERT_TRUE(t.model->Write(wxString::FromUTF8(good.c_str())));
  EXPECT_EQ(ReadFile(good), t.model->Serialize());
  wxArrayString leftovers;
  // Only m.nvc remains in the folder, so the write left no other file behind.
  EXPECT_EQ(wxDir::GetAllFiles(wxString::FromUTF8(dir_.c_str()), &leftovers), 1u);
}

}  // namespace cluster_state_file_test
