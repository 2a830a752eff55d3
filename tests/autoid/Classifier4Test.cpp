/*
 * Tests how Classifier4 reads package members, applies settings and decides on detections. Each
 * member (calls.dat, pass.dat, matrix*.dat, clustercall.nvc, clusterpass.nvc) is built in memory
 * by the fixtures or a TinyModel and fed through Load into LoadMember. A typical test loads
 * calls.dat first, then the cluster models, then calls LoadSettings, and only then queries the
 * version, enabled classes, matrices or Decide. Refusals come back as exact text, and a refused
 * member leaves earlier state untouched.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <wx/fileconf.h>
#include <wx/mstream.h>
#include <wx/sstream.h>

#include "app/ClassifierSettingsFile.h"
#include "autoid/Classifier4.h"
#include "cluster/ClusterTestSupport.h"
#include "fixtures/Classifier4Members.h"

using fixtures::ByteBuilder;
using fixtures::Bytes;
using fixtures::CallClassParts;
using fixtures::SlotParts;

namespace classifier4_test {

// Members are initialised in declaration order, so text must stay above cfg (cfg parses from it)
// and cfg above read; reordering them would hand a stream or config to its reader before it is
// constructed.
struct Settings {
  wxStringInputStream text;
  wxFileConfig cfg;
  ClassifierSettingReader read;
  explicit Settings(const char *ini)
      : text(ini), cfg(text), read(ClassifierSettingsOf(cfg, ParseClassifierSection(ini))) {}
};

// Wraps the bytes in a memory stream and passes it to LoadMember under the given member name;
// tests that only need success leave refusal null.
bool Load(Classifier4 &c, const std::string &name, const Bytes &b, wxString *refusal = nullptr) {
  wxMemoryInputStream in(b.data(), b.size());
  return c.LoadMember(name, in, refusal);
}

// A cluster-state file of a labelled model with these classes; revision patched in.
Bytes LabelledState(const std::vector<std::string> &labels, int revision = 3) {
  TinyModel t;
  TinyModelShape shape;
  shape.mode = 2;
  shape.clusters = 2;
  shape.labels = labels;
  MakeTinyModel(t, shape);
  std::vector<uint8_t> bytes = t.model->Serialize();
  // Overwrites byte 5 of the serialised model after Serialize, so the revision never passes
  // through the model's writer; the cast keeps only values up to 255, and the tests use 0 to 4.
  bytes[5] = static_cast<uint8_t>(revision);
  return bytes;
}

// No labels are set, so the model carries no class labels; the settings test relies on this to see
// an empty enabled mask.
Bytes UnlabelledState() {
  TinyModel t;
  TinyModelShape shape;
  shape.clusters = 2;
  MakeTinyModel(t, shape);
  return t.model->Serialize();
}

// Slot i gets the name code.i, width 2+i, 1+i%3 rows and base 20000+500i Hz; for i=1 that is
// "BB.1", width 3, 2 rows, 20500 Hz, which the template checks below expect.
std::vector<SlotParts> Slots(const std::string &code, int n) {
  std::vector<SlotParts> out;
  for (int i = 0; i < n; ++i) {
    SlotParts s;
    s.name = code + "." + std::to_string(i);
    s.width = 2 + i;
    s.rows = 1 + i % 3;
    s.baseHz = 20000 + 500 * i;
    out.push_back(s);
  }
  return out;
}

// C 2, K 3, S 20: the first class stops after two slots, the second fills all 20.
Bytes TwoClassCalls() {
  // The six scores form two class rows of three clusters, so GetCallScore(1, 2) reads the last
  // one, 0.75, and GetCallScore(0, 2) reads 0.125.
  return fixtures::CallsDat(20, {{"BB", Slots("BB", 2)}, {"AA", Slots("AA", 20)}}, {0.25f, 0.5f, 0.125f, 1, 2, 0.75f},
                            {"BB.0", "BB.1", "AA.0"});
}

// Covers class order as stored, templates per slot, the global slot numbering, call-cluster lookup
// and the IsOk rule that both cluster models are needed.
TEST(Classifier4Members, CallsDatSlotsTemplatesAndOrder) {
  Classifier4 c;
  wxString refusal = "?";
  ASSERT_TRUE(Load(c, "calls.dat", TwoClassCalls(), &refusal)) << refusal;
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(c.GetClassCount(), 2);
  EXPECT_EQ(c.GetClassCode(0), "BB");
  EXPECT_EQ(c.GetClassCode(1), "AA");
  // AA sorts before BB, so the first sorted position holds class 1.
  EXPECT_EQ(c.GetSortedClass(0), 1);
  EXPECT_EQ(c.GetSortedClass(1), 0);
  EXPECT_EQ(c.GetSlotCount(0), 2);
  EXPECT_EQ(c.GetSlotCount(1), 20);
  // Slots past a class's own count give no template, even though the file reserves 20 per class.
  EXPECT_EQ(c.GetTemplate(0, 2), nullptr);
  EXPECT_EQ(c.GetTemplate(0, 19), nullptr);
  EXPECT_EQ(c.GetTemplate(0, 20), nullptr);
  const CallTemplate *t = static_cast<const CallTemplate *>(c.GetTemplate(0, 1));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->width, 3);
  EXPECT_EQ(t->rows, 2);
  EXPECT_FLOAT_EQ(t->baseHz, 20500);
  EXPECT_FLOAT_EQ(t->hzPerBin, 500);
  EXPECT_FLOAT_EQ(t->secondsPerRow, 0.0002f);
  ASSERT_EQ(t->cells.size(), 6u);
  EXPECT_FLOAT_EQ(t->cells[5], 1.5f + 0.5f);  // row 1, column 2
  const CallTemplate *last = static_cast<const CallTemplate *>(c.GetTemplate(1, 19));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->width, 21);
  // With S 20, class c owns global slots c*21 to c*21+20; the last of each block has no slot
  // index, so 20 and 41 give -1 and 21 is class 1's slot 0.
  EXPECT_EQ(c.GetSlotIndex(20), -1);
  EXPECT_EQ(c.GetSlotClass(21), 1);
  EXPECT_EQ(c.GetSlotIndex(21), 0);
  EXPECT_EQ(c.GetSlotIndex(41), -1);
  // Lookup is by exact name: a case difference finds nothing.
  EXPECT_EQ(c.FindCallCluster("AA.0"), 2);
  EXPECT_EQ(c.FindCallCluster("aa.0"), -1);
  EXPECT_FLOAT_EQ(c.GetCallScore(1, 2), 0.75f);
  // Without the two models the classifier cannot decide.
  EXPECT_FALSE(c.IsOk());
  ASSERT_TRUE(Load(c, "clustercall.nvc", LabelledState({"BB", "AA"})));
  EXPECT_FALSE(c.IsOk());
  ASSERT_TRUE(Load(c, "clusterpass.nvc", LabelledState({"BB", "AA"})));
  EXPECT_TRUE(c.IsOk());
}

// Each damaged member must fail with its own refusal text; non-calls members are tried on top of a
// good calls.dat to check that nothing already read is disturbed.
TEST(Classifier4Members, DamagedMembersFailWithTheirText) {
  const Bytes good = TwoClassCalls();
  // Copies the good bytes and writes one big-endian 32-bit value at the offset, leaving the rest
  // as built.
  auto patched = [&good](size_t at, uint32_t v) {
    ByteBuilder b(good);
    b.PutU32BE(at, v);
    return b.Take();
  };
  // Offsets into TwoClassCalls: 16 header bytes, 24 of scores, then the first code.
  const size_t code0 = 16 + 24, slot0 = code0 + 4 + 2;
  // Cutting the last three bytes leaves the counts intact, so the refusal is "short" rather than
  // "sizes".
  Bytes truncated(good.begin(), good.end() - 3);
  // A row count inside its bound that the remaining bytes cannot hold; it must be refused as
  // short, not allocated.
  Bytes hugeTemplate = patched(slot0 + 4 + 4 + 12 + 4, 0x10000000);  // rows
  struct Case {
    const char *member;
    Bytes bytes;
    const char *text;
  } cases[] = {
      {"calls.dat", ByteBuilder().Text("CaDb").U32BE(1).Take(), "bad calls.dat magic"},
      {"calls.dat", ByteBuilder().Text("Ca").Take(), "short calls.dat"},
      {"calls.dat", patched(code0, 256), "bad species name"},
      {"calls.dat", patched(code0, 0xFFFFFFFF), "bad species name"},
      {"calls.dat", patched(slot0, 256), "bad cluster name"},
      {"calls.dat", patched(4, 0), "bad calls.dat class count"},
      {"calls.dat", patched(4, 257), "bad calls.dat class count"},
      {"calls.dat", patched(8, 0x80000000), "bad calls.dat sizes"},
      {"calls.dat", patched(slot0 + 4 + 4 + 12, 0xFFFFFFFF), "bad calls.dat sizes"},
      // Counts within their bounds that the bytes cannot hold, and counts past them.
      {"calls.dat", patched(8, 0x00400000), "short calls.dat"},
      {"calls.dat", patched(8, 0x00400001), "bad calls.dat sizes"},
      {"calls.dat", hugeTemplate, "short calls.dat"},
      {"calls.dat", truncated, "short calls.dat"},
      {"calls.dat", fixtures::CallsDat(1, {{"AA", {}}}, {0.5f}, {std::string(300, 'x')}), "bad call cluster name"},
      {"pass.dat", ByteBuilder().Text("PADa").Take(), "bad pass.dat magic"},
      {"pass.dat", ByteBuilder().Text("PaDa").U32BE(1).U32BE(0).U32BE(256).Fill(256, 'a').Take(),
       "bad pass species name"},
      {"pass.dat", ByteBuilder().Text("PaDa").U32BE(0).U32BE(1).U32BE(999).Take(), "bad pass cluster name"},
      {"pass.dat", ByteBuilder().Text("PaDa").U32BE(0xFFFFFFFF).U32BE(1).Take(), "bad pass.dat sizes"},
      {"pass.dat", ByteBuilder().Text("PaDa").U32BE(256).U32BE(0).Take(), "short pass.dat"},
      {"pass.dat", ByteBuilder().Text("PaDa").U32BE(0).U32BE(0x00400000).Take(), "short pass.dat"},
      {"pass.dat", ByteBuilder().Text("PaDa").U32BE(257).U32BE(0).Take(), "bad pass.dat sizes"},
      {"pass.dat", ByteBuilder().Text("PaDa").U32BE(0).U32BE(0x00400001).Take(), "bad pass.dat sizes"},
      {"matrix.dat", ByteBuilder().Text("MaDA").Take(), "bad matrix.dat magic"},
      {"matrix0.dat", ByteBuilder().Text("MADa").Take(), "bad matrix.dat magic"},
      {"matrix1.dat", ByteBuilder().Text("xaDa").Take(), "bad matrix.dat magic"},
      {"matrix2.dat", ByteBuilder().Text("Ma").Take(), "short matrix.dat"},
      {"matrix.dat", fixtures::MatrixDat(3, std::vector<int32_t>(9, 1)), "bad matrix.dat size"},
      {"matrix.dat", fixtures::MatrixDat(2, {1, -1, 0, 0}), "bad matrix.dat counts"},
      {"matrix.dat", ByteBuilder().Text("MaDa").U32BE(2).U32BE(1).Take(), "short matrix.dat"},
      {"clustercall.nvc", ByteBuilder().Text("Nncs").Fill(60).Take(), "bad call clusters"},
      {"clusterpass.nvc", Bytes(), "bad pass clusters"},
      // An audible model where the classifier works on ultrasonic recordings.
      {"clusterpass.nvc",
       [] {
         TinyModel t;
         TinyModelShape s;
         s.globalMode = 1;
         MakeTinyModel(t, s);
         return t.model->Serialize();
       }(),
       "bad pass clusters"},
  };
  // The cases show the bounds: the class count at offset 4 must lie between 1 and 256, and the
  // count at offset 8 passes its bound at 0x00400000 but fails at 0x00400001. pass.dat follows the
  // same limits for its two counts.
  for (const Case &k : cases) {
    Classifier4 c;
    // Matrices are checked against the class count of the calls.dat already read.
    if (std::string(k.member) != "calls.dat") {
      // Matrix sizes are checked against the class count, so calls.dat has to be present for "bad
      // matrix.dat size" to be reported.
      ASSERT_TRUE(Load(c, "calls.dat", TwoClassCalls()));
    }
    wxString refusal;
    EXPECT_FALSE(Load(c, k.member, k.bytes, &refusal)) << k.text;
    EXPECT_EQ(refusal, k.text) << k.member;
    // What was read before the failing member stays as it was.
    if (std::string(k.member) != "calls.dat") {
      EXPECT_EQ(c.GetClassCount(), 2) << k.text;
      EXPECT_EQ(c.GetSlotCount(1), 20) << k.text;
    }
  }
  // A matrix read before calls.dat is checked when the class count arrives.
  Classifier4 c;
  // With no class count yet, a three-class matrix is accepted; the check runs when calls.dat
  // arrives, which is then refused as a whole and leaves the class count at 0.
  ASSERT_TRUE(Load(c, "matrix1.dat", fixtures::MatrixDat(3, std::vector<int32_t>(9, 1))));
  wxString refusal;
  EXPECT_FALSE(Load(c, "calls.dat", TwoClassCalls(), &refusal));
  EXPECT_EQ(refusal, "bad matrix.dat size");
  EXPECT_EQ(c.GetClassCount(), 0);
  // A name the classifier does not read is refused rather than ignored.
  EXPECT_FALSE(Load(c, "speciesmap.txt", Bytes(), &refusal));
  EXPECT_EQ(refusal, "unknown member");
}

TEST(Classifier4Settings, VersionFollowsTheCallModelRevision) {
  // Expected version per call-model revision 0 to 4: revisions 0 to 3 map to 10 to 13, and
  // revision 4 falls back to 10.
  const int expected[] = {10, 11, 12, 13, 10};
  for (int revision = 0; revision <= 4; ++revision) {
    Classifier4 c;
    ASSERT_TRUE(Load(c, "calls.dat", TwoClassCalls()));
    ASSERT_TRUE(Load(c, "clustercall.nvc", LabelledState({"BB", "AA"}, revision))) << revision;
    ASSERT_TRUE(Load(c, "clusterpass.nvc", LabelledState({"BB", "AA"}, 2)));
    // The version changes only in LoadSettings, so before it every revision reads 10.
    EXPECT_EQ(c.GetVersion(), 10);
    EXPECT_EQ(c.LoadSettings(), 0);
    EXPECT_EQ(c.GetVersion(), expected[revision]) << revision;
    EXPECT_TRUE(c.IsConfigured());
  }
  // Without a call model the version stays at its start.
  Classifier4 bare;
  // Only calls.dat is loaded, so LoadSettings has no call-model revision to take the version from.
  ASSERT_TRUE(Load(bare, "calls.dat", TwoClassCalls()));
  bare.LoadSettings();
  EXPECT_EQ(bare.GetVersion(), 10);
}

// Class 0 is BB and class 1 is AA. A key set to 1 enables its class and switches the unnamed ones
// off, so BB ends disabled; the lower-case roc key sets the index.
TEST(Classifier4Settings, EnableKeysReachBothLabelledModels) {
  Settings s("[classifier]\nAA=1\nroc=2\n");
  Classifier4 c;
  ASSERT_TRUE(Load(c, "calls.dat", TwoClassCalls()));
  // The call model lists the classes the other way round, and one more.
  ASSERT_TRUE(Load(c, "clustercall.nvc", LabelledState({"AA", "CC", "BB"})));
  ASSERT_TRUE(Load(c, "clusterpass.nvc", UnlabelledState()));
  c.LoadSettings(s.read);
  EXPECT_FALSE(c.IsClassEnabled(0));
  EXPECT_TRUE(c.IsClassEnabled(1));
  EXPECT_EQ(c.GetRocIndex(), 2);
  EXPECT_EQ(c.GetRocIndexFor(0), 2);
  // The mask follows the call model's own label order AA, CC, BB; CC, absent from calls.dat, stays
  // enabled while BB is cleared.
  EXPECT_EQ(c.CallModel()->EnabledMask(), (std::vector<uint8_t>{1, 1, 0}));
  // An unlabelled model has no mask to mirror into.
  EXPECT_TRUE(c.PassModel()->EnabledMask().empty());
}

// Class codes are compared exactly: with classes that differ only in case, each key
// switches its own class and no other, and the labelled model's mask follows.
TEST(Classifier4Settings, KeysOfClassesThatDifferInCaseSwitchOnlyTheirOwn) {
  // Three classes whose codes differ only in case; each case row lists the enabled state expected
  // for them in this order.
  const std::vector<std::string> codes = {"AAAA", "Aaaa", "aaaa"};
  const struct {
    const char *ini;
    std::vector<bool> enabled;
  } cases[] = {
      {"[classifier]\nAAAA=1\n", {true, false, false}},
      {"[classifier]\nAAAA=1\naaaa=0\n", {true, false, false}},
      {"[classifier]\naaaa=0\n", {true, true, false}},
      {"[classifier]\nAaaa=1\naaaa=1\n", {false, true, true}},
      // The section's name and the fixed keys keep the framework's rules.
      {"[Classifier]\nAaaa=1\nROC=2\n", {false, true, false}},
      {"[classifier]\nAAAA = 1\n; aaaa=1\n[other]\naaaa=1\n", {true, false, false}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.ini);
    Settings s(k.ini);
    Classifier4 c;
    std::vector<CallClassParts> classes;
    std::vector<std::string> clusters;
    for (const std::string &code : codes) {
      classes.push_back({code, Slots(code, 1)});
      clusters.push_back(code + ".0");
    }
    // Three classes with one slot each, so nine scores fill a three-by-three score table and each
    // class has its own cluster.
    ASSERT_TRUE(Load(c, "calls.dat", fixtures::CallsDat(1, classes, std::vector<float>(9, 0.5f), clusters)));
    ASSERT_TRUE(Load(c, "clustercall.nvc", LabelledState(codes)));
    c.LoadSettings(s.read);
    std::vector<bool> enabled;
    std::vector<uint8_t> mask;
    for (int i = 0; i < 3; ++i) {
      enabled.push_back(c.IsClassEnabled(i));
      mask.push_back(k.enabled[i] ? 1 : 0);
    }
    EXPECT_EQ(enabled, k.enabled);
    EXPECT_EQ(c.CallModel()->EnabledMask(), mask);
  }
  // Only calls.dat is loaded: the ROC key is still read from a section named in a different case.
  Settings roc("[Classifier]\nROC=2\n");
  Classifier4 c;
  ASSERT_TRUE(Load(c, "calls.dat", TwoClassCalls()));
  c.LoadSettings(roc.read);
  EXPECT_EQ(c.GetRocIndex(), 2);
}

// Keys that only switch classes off leave the others on.
TEST(Classifier4Settings, ZeroKeysLeaveTheOthersEnabled) {
  Settings s("[classifier]\nBB=0\n");
  Classifier4 c;
  ASSERT_TRUE(Load(c, "calls.dat", TwoClassCalls()));
  c.LoadSettings(s.read);
  EXPECT_FALSE(c.IsClassEnabled(0));
  EXPECT_TRUE(c.IsClassEnabled(1));
  // No ROC key is given, so the index stays at 0.
  EXPECT_EQ(c.GetRocIndex(), 0);
}

// Counts reported for a disabled class move to the enabled ones in proportion to how
// the two classes are confused with each other.
TEST(Classifier4Settings, DisabledColumnsSpreadOverEnabledOnes) {
  struct Case {
    const char *name;
    std::vector<int32_t> w;
    std::vector<int> a;
    std::vector<int> totals;
  } cases[] = {
      {"weights", {8, 1, 1, 2, 6, 2, 0, 0, 10}, {9, 1, 0, 2, 8, 0, 0, 0, 0}, {10, 10, 10}},
      // An enabled class without rows has no proportion: only the first row's own term counts.
      {"empty row", {5, 0, 3, 0, 0, 0, 0, 0, 0}, {8, 0, 0, 0, 0, 0, 0, 0, 0}, {8, 0, 0}},
      // Nothing relates the first row to an enabled class: the count is not spread.
      {"no weights", {0, 0, 4, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}},
  };
  // Enables A and B by key, which leaves C, class 2, disabled; its column is what gets spread.
  Settings s("[classifier]\nA=1\nB=1\n");
  for (const Case &k : cases) {
    Classifier4 c;
    ASSERT_TRUE(Load(c, "calls.dat", fixtures::CallsDat(1, {{"A", {}}, {"B", {}}, {"C", {}}}, {}, {})));
    // Weights are row-major: in "weights" row 0 is 8, 1, 1. Its one count in C's column is
    // expected to land in column 0, giving 9, and row 1's two land in column 1, giving 8, with
    // each row total staying 10.
    ASSERT_TRUE(Load(c, "matrix.dat", fixtures::MatrixDat(3, k.w)));
    c.LoadSettings(s.read);
    ASSERT_FALSE(c.IsClassEnabled(2));
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_EQ(c.GetMatrix(i, j, 7), k.a[i * 3 + j]) << k.name << " " << i << j;
      EXPECT_EQ(c.GetMatrixTotal(i), k.totals[i]) << k.name << " " << i;
    }
  }
}

// Checks which matrix a ROC index reads: its own numbered one, the first when its own is missing,
// or none, in which case every count is 0.
TEST(Classifier4Settings, RocPicksItsMatrixOrTheFirstOrNone) {
  Classifier4 c;
  ASSERT_TRUE(Load(c, "calls.dat", fixtures::CallsDat(1, {{"A", {}}, {"B", {}}}, {}, {})));
  c.LoadSettings();
  // A package trained before its matrix existed counts nothing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(c.GetMatrixTotal(i), 0);
    for (int j = 0; j < 2; ++j) EXPECT_EQ(c.GetMatrix(i, j, 0), 0);
  }
  ASSERT_TRUE(Load(c, "matrix0.dat", fixtures::MatrixDat(2, {3, 1, 0, 2})));
  ASSERT_TRUE(Load(c, "matrix1.dat", fixtures::MatrixDat(2, {7, 0, 5, 6})));
  // ROC 1 reads matrix1, whose row 1 is 5 and 6, so the total is 11.
  c.SelectRoc(1);
  EXPECT_EQ(c.GetMatrix(1, 0, 0), 5);
  EXPECT_EQ(c.GetMatrixTotal(1), 11);
  // There is no matrix2, so ROC 2 falls back to matrix0's rows 3, 1 and 0, 2; a row past the class
  // count reads 0.
  c.SelectRoc(2);
  EXPECT_EQ(c.GetRocIndex(), 2);
  EXPECT_EQ(c.GetMatrix(0, 1, 0), 1);
  EXPECT_EQ(c.GetMatrixTotal(0), 4);
  EXPECT_EQ(c.GetMatrix(2, 0, 0), 0);
  // Rows beyond 32 bits report the largest count rather than wrapping.
  ASSERT_TRUE(Load(c, "matrix.dat", fixtures::MatrixDat(2, {0x7FFFFFFF, 0x7FFFFFFF, 1, 2})));
  // Once matrix.dat is loaded, ROC 0 reads its values instead of matrix0's. Row 0 sums to twice
  // 0x7FFFFFFF, and its total is held at 0x7FFFFFFF.
  c.SelectRoc(0);
  EXPECT_EQ(c.GetMatrix(0, 1, 0), 0x7FFFFFFF);
  EXPECT_EQ(c.GetMatrixTotal(0), 0x7FFFFFFF);
  EXPECT_EQ(c.GetMatrixTotal(1), 3);
}

TEST(Classifier4Scores, LogarithmOfTheScoreFromVersion13) {
  Classifier4 c;
  ASSERT_TRUE(Load(c, "calls.dat", TwoClassCalls()));
  ASSERT_TRUE(Load(c, "clustercall.nvc", LabelledState({"BB", "AA"}, 3)));
  c.LoadSettings();
  ASSERT_EQ(c.GetVersion(), 13);
  EXPECT_FLOAT_EQ(c.GetCallScore(1, 2), std::log(0.75f));
  EXPECT_FLOAT_EQ(c.GetCallScore(0, 2), std::log(0.5f));  // 0.125 is raised to 1 / C
  // Cluster 3 is past the three clusters, so the score is 0 rather than a logarithm.
  EXPECT_FLOAT_EQ(c.GetCallScore(0, 3), 0.0f);
}

// The decision from the nearest clusters of a detection's pass and calls, for every
// version and sensitivity. Classes AA and BB in both models; slots AA.0 and BB.1.

struct Grid {
  // Expected class id and two alternates; -1 means none.
  int id, alt1, alt2;
};

// One detection's inputs and its expected outcome per version; when hasPass is false, Decide gets
// a null pass instead of the pass field.
struct DecisionCase {
  const char *name;
  bool hasPass;
  ClusterMatch pass;
  std::vector<CallMatch> calls;
  Grid grid[4][3];  // version 10 to 13 x roc 0 to 2
  float score[4];   // at roc 0, NAN when there is no id
  int analysed[4];
};

// Builds the three nearest pass matches; the second and third always name cluster 0, and a class
// of -1 leaves that place empty.
ClusterMatch M(int c0, int k0, float d0, int c1 = -1, float d1 = 0, int c2 = -1, float d2 = 0) {
  ClusterMatch m;
  m.classes[0] = c0;
  m.clusters[0] = k0;
  m.distances[0] = d0;
  m.classes[1] = c1;
  m.clusters[1] = 0;
  m.distances[1] = d1;
  m.classes[2] = c2;
  m.clusters[2] = 0;
  m.distances[2] = d2;
  return m;
}

// A call whose single nearest match is class c, cluster k, at distance d, starting at t seconds.
CallMatch Call(int c, int k, float d, double t) {
  CallMatch m;
  m.match = M(c, k, d);
  m.startSeconds = t;
  return m;
}

// kWithdrawn gives no id but keeps AA and BB as alternates.
constexpr Grid kAA = {0, 1, -1}, kBB = {1, -1, -1}, kNone = {-1, -1, -1}, kWithdrawn = {-1, 0, 1};

TEST(Classifier4Decision, VersionsAndSensitivities) {
  // AA is nearest at 0.5 and BB is next at 0.8.
  const ClusterMatch pass = M(0, 0, 0.5f, 1, 0.8f);
  const DecisionCase cases[] = {
      {"agreeing calls on a slot",
       true,
       pass,
       {Call(0, 0, 0.3f, 0.01), Call(0, 0, 0.2f, 0.02)},
       {{kAA, kAA, kAA}, {kAA, kAA, kAA}, {kAA, kAA, kAA}, {kAA, kAA, kAA}},
       {2.3f / 3, 2.3f / 3, 0.8f, 0.8f},
       {2, 2, 2, 2}},
      {"pass too far",
       true,
       M(0, 0, 1.5f, 1, 0.8f),
       {Call(0, 0, 0.3f, 0.01), Call(0, 0, 0.2f, 0.02)},
       {{kNone, kNone, kNone}, {kNone, kNone, kNone}, {kAA, kNone, kNone}, {kAA, kNone, kNone}},
       {NAN, NAN, 0.8f, 0.8f},
       {7, 7, 2, 2}},
      {"zero scores off any slot",
       true,
       pass,
       {Call(0, 2, 0.3f, 0.01)},
       {{kAA, kWithdrawn, kWithdrawn}, {kAA, kAA, kWithdrawn}, {kNone, kNone, kNone}, {kAA, kAA, kWithdrawn}},
       {0.35f, 0.35f, NAN, 0.5f},
       {1, 1, 1, 1}},
      {"agreeing call off the slots",
       true,
       pass,
       {Call(0, 1, 0.3f, 0.01)},
       {{kAA, kWithdrawn, kWithdrawn}, {kAA, kAA, kWithdrawn}, {kAA, kAA, kWithdrawn}, {kAA, kAA, kWithdrawn}},
       {0.65f, 0.65f, 0.6f, 0.6f},
       {1, 1, 1, 1}},
      {"winner against the pass",
       true,
       M(0, 0, 0.5f, 1, 1.2f),
       {Call(0, 3, 0.3f, 0.01)},
       {{kNone, kNone, kNone}, {kBB, kNone, kNone}, {kBB, kNone, kNone}, {kNone, kNone, kNone}},
       {NAN, 0.6f, 0.9f, NAN},
       {1, 1, 1, 1}},
      {"no pass",
       false,
       pass,
       {Call(0, 0, 0.3f, 0.01)},
       {{kNone, kNone, kNone}, {kNone, kNone, kNone}, {kNone, kNone, kNone}, {kNone, kNone, kNone}},
       {NAN, NAN, NAN, NAN},
       {0, 0, 0, 0}},
  };
  // Call scores per class for clusters AA.0, AA.1, AA.2, AA.3, BB.1.
  const Bytes calls = fixtures::CallsDat(2, {{"AA", {SlotParts{"AA.0"}}}, {"BB", {SlotParts{"BB.1"}}}},
                                         {0.8f, 0.6f, 0, 0.1f, 0.1f, 0.2f, 0.4f, 0, 0.9f, 0.9f},
                                         {"AA.0", "AA.1", "AA.2", "AA.3", "BB.1"});
  // Two classes with one cluster each; the four scores form two rows of two.
  const Bytes passDat = fixtures::PassDat({"AA", "BB"}, {"AA.0", "BB.0"}, {0.7f, 0.2f, 0.3f, 0.8f});
  // Each pass builds a fresh classifier whose call-model revision v sets version 10+v; the pass
  // model's revision does not change the version.
  for (int v = 0; v < 4; ++v) {
    Classifier4 c;
    ASSERT_TRUE(Load(c, "calls.dat", calls));
    ASSERT_TRUE(Load(c, "pass.dat", passDat));
    ASSERT_TRUE(Load(c, "clustercall.nvc", LabelledState({"AA", "BB"}, v)));
    ASSERT_TRUE(Load(c, "clusterpass.nvc", LabelledState({"AA", "BB"}, 1)));
    c.LoadSettings();
    ASSERT_EQ(c.GetVersion(), 10 + v);
    Decision4 d;
    for (int roc = 0; roc < 3; ++roc) {
      c.SelectRoc(roc);
      for (const DecisionCase &k : cases) {
        const std::string where = std::string(k.name) + " v" + std::to_string(10 + v) + " roc" + std::to_string(roc);
        // Deciding twice with the same record: nothing carries over between detections.
        for (int again = 0; again < 2; ++again) c.Decide(k.hasPass ? &k.pass : nullptr, 7, k.calls, d);
        const Grid &g = k.grid[v][roc];
        EXPECT_EQ(d.id, g.id) << where;
        EXPECT_EQ(d.alternate1, g.alt1) << where;
        EXPECT_EQ(d.alternate2, g.alt2) << where;
        EXPECT_EQ(d.analysed, k.analysed[v]) << where;
        // Scores are checked only at ROC 0 and only where an id is expected, within 1e-6.
        if (roc == 0 && !std::isnan(k.score[v])) {
          EXPECT_NEAR(d.score, k.score[v], 1e-6) << where;
        }
        // A detection with no id must report no matching calls.
        if (d.id < 0) {
          EXPECT_EQ(d.matching, 0) << where;
        }
      }
    }
  }
}

TEST(Classifier4Decision, MatchedCallsAndAgreementCounts) {
  Classifier4 c;
  // Two clusters, AA.0 and AA.1. The AA row scores them 0.8 and 0.6, the BB row 0.2 and 0.4.
  ASSERT_TRUE(Load(c, "calls.dat",
                   fixtures::CallsDat(2, {{"AA", {SlotParts{"AA.0"}}}, {"BB", {SlotParts{"BB.1"}}}},
                                      {0.8f, 0.6f, 0.2f, 0.4f}, {"AA.0", "AA.1"})));
  ASSERT_TRUE(Load(c, "pass.dat", fixtures::PassDat({"AA", "BB"}, {"AA.0"}, {0.7f, 0.3f})));
  ASSERT_TRUE(Load(c, "clustercall.nvc", LabelledState({"AA", "BB"}, 2)));
  ASSERT_TRUE(Load(c, "clusterpass.nvc", LabelledState({"AA", "BB"}, 2)));
  c.LoadSettings();
  const ClusterMatch pass = M(0, 0, 0.5f);
  // On a slot; off the slots but near (the class's separator slot); far; on BB's slot; no class.
  const std::vector<CallMatch> calls = {Call(0, 0, 0.3f, 0.25), Call(0, 1, 0.9f, 0.5), Call(0, 0, 1.0f, 0.75),
                                        Call(1, 1, 0.2f, 1.0), Call(-1, 0, 0.1f, 1.25)};
  Decision4 d;
  // With S 2, class AA owns global slots 0 to 2, where 2 has no slot index, and BB owns 3 to 5.
  c.Decide(&pass, 0, calls, d);
  EXPECT_EQ(d.analysed, 5);
  EXPECT_EQ(d.agreeingCalls, 3);
  EXPECT_EQ(d.agreeingSlots, 2);
  // The call on AA.0 records slot 0, the near call off the slots records AA's slot 2, and the call
  // on BB.1 records 3. The far call and the classless one record nothing, while the two AA entries
  // give agreeingSlots 2.
  EXPECT_EQ(d.callSlots, (std::vector<int>{0, 2, 3}));
  // Each recorded call's start in microseconds, in the same order as callSlots: 0.25 s becomes
  // 250000.
  EXPECT_EQ(d.callTimesUs, (std::vector<double>{250000.0, 500000.0, 1000000.0}));
  EXPECT_EQ(d.id, 0);
  EXPECT_EQ(d.matching, 2);
  EXPECT_EQ(c.GetSlotClass(3), 1);
  EXPECT_EQ(c.GetSlotIndex(2), -1);
}

}  // namespace classifier4_test
