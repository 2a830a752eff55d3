#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "autoid/Classifier4.h"
#include "fixtures/BatSignals.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZcFixtures.h"
#include "tests/batch/BatchTestSupport.h"
#include "tests/output/OutputTestSupport.h"
#include "training/AutoIdCallsBuilder.h"

using batchtest::BatchFolder;

namespace auto_id_calls_builder_test {

NV_THREADED_SUITE(AutoIdCallsBuilder)

struct Row {
  std::string folder, file;
  double offset = 0, duration = 0.004;
  std::string match;
  double fmin = 40000, fmax = 60000, fmean = 50000;
};

void WriteClusterCsv(const std::string &folder, const std::vector<Row> &rows) {
  std::ofstream f(folder + "/cluster.csv", std::ios::binary);
  f << "FOLDER,IN FILE,OFFSET,DURATION,TOP1MATCH,Fmin,Fmax,Fmean,MANUAL ID\n";
  char line[512];
  for (const Row &r : rows) {
    std::snprintf(line, sizeof line, "%s,%s,%.9g,%.9g,%s,%.9g,%.9g,%.9g,\n", r.folder.c_str(), r.file.c_str(), r.offset,
                  r.duration, r.match.c_str(), r.fmin, r.fmax, r.fmean);
    f << line;
  }
}

// count rows of the folder's class in one cluster, their inputs absent. Offsets grow with
// the table, so the builder's own sort (folder, file, offset) keeps the order listed.
void AddRows(std::vector<Row> *rows, const std::string &folder, const std::string &match, int count) {
  for (int i = 0; i < count; ++i) rows->push_back({folder, "none.zc", 0.01 * rows->size(), 0.004, match});
}

struct Built {
  bool ok = false;
  std::string error, out;
  std::vector<uint8_t> bytes;
};

Built Build(const BatchFolder &folder, const std::vector<wxString> &classes, int threads = 1) {
  TrainingSettings s;
  s.outputDirectory = folder.out;
  s.inputDirectory = folder.in;
  s.classes = classes;
  s.threads = threads;
  s.out = std::tmpfile();
  Built b;
  {
    AutoIdCallsBuilder builder(s);
    b.ok = builder.IsOk();
    b.error = builder.GetError().utf8_string();
  }
  std::rewind(s.out);
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, s.out)) > 0) b.out.append(chunk, n);
  std::fclose(s.out);
  const std::string path = folder.out + "/calls.dat";
  if (outtest::FileExists(path)) b.bytes = outtest::ReadBytes(path);
  return b;
}

// Each calls.dat walked strictly by Python's struct module: every length read, the slot
// list of a class ended by a zero length only when it has fewer than S slots, and
// nothing left over.
std::vector<std::string> PythonLayouts(const std::vector<std::string> &paths) {
  const std::string script = R"(
import struct, sys
def walk(d):
    p = 0
    def take(n):
        nonlocal p
        if n < 0 or p + n > len(d): raise ValueError('short at %d' % p)
        p += n
        return d[p - n:p]
    i32 = lambda: struct.unpack('>i', take(4))[0]
    f32 = lambda: struct.unpack('<f', take(4))[0]
    text = lambda n: take(n).decode('ascii')
    if take(4) != b'CaDa': raise ValueError('magic')
    C, K, S = i32(), i32(), i32()
    out = ['sizes %d %d %d' % (C, K, S), 'matrix ' + ' '.join('%.6g' % f32() for _ in range(C * K))]
    for i in range(C):
        out.append('class ' + text(i32()))
        for q in range(S):
            n = i32()
            if n == 0:
                out.append('end')
                break
            name = text(n)
            base, hz, spr = f32(), f32(), f32()
            w, r = i32(), i32()
            cells = [f32() for _ in range(w * r)]
            out.append('slot ' + name)
            out.append('  %g %g %.6g %d %d %.6g' % (base, hz, spr, w, r, max(cells)))
    out.append('clusters ' + ' '.join(text(i32()) for _ in range(K)))
    out.append('left %d' % (len(d) - p))
    return '\n'.join(out)
print('\0'.join(walk(open(path, 'rb').read()) for path in sys.argv[1:]), end='')
)";
  const ProgramResult r = RunPython(script, paths);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> layouts;
  std::istringstream in(r.out);
  for (std::string one; std::getline(in, one, '\0');) layouts.push_back(one);
  EXPECT_EQ(layouts.size(), paths.size()) << r.out;
  layouts.resize(paths.size());
  return layouts;
}

std::string PythonLayout(const std::string &path) { return PythonLayouts({path})[0]; }

std::vector<std::string> Lines(const std::string &text, bool withDetails) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (withDetails || l.rfind("  ", 0) != 0) lines.push_back(l);
  return lines;
}

// The slot lines of standard output as "cluster:count".
std::vector<std::string> SlotCounts(const std::string &out) {
  std::vector<std::string> lines;
  for (const std::string &l : Lines(out, true)) {
    if (l.rfind("  ", 0) != 0) {
      lines.push_back(l);
      continue;
    }
    std::istringstream words(l);
    std::string name, word, last;
    words >> name;
    while (words >> word) last = word;
    lines.push_back(name + ":" + last);
  }
  return lines;
}

// Zero-crossing file of count calls (sweeps f0 to f1 Hz over 4 ms) 0.1 s apart from 0.05 s,
// division ratio 8.
void WriteSweeps(const std::string &path, double f0, double f1, int count) {
  fixtures::SweepCall shape;
  shape.f0 = f0;
  shape.f1 = f1;
  shape.duration = 0.004;
  std::vector<double> seconds;
  for (const fixtures::SweepCall &c : fixtures::CallTrain(0.05, 0.1, count, shape)) {
    const std::vector<double> z = fixtures::AnalyticZeroCrossings(c);
    seconds.insert(seconds.end(), z.begin(), z.end());
  }
  const fixtures::Bytes bytes = fixtures::ZcFileOfCrossings(seconds, true);  // the file starts at 0 s
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The rows of those calls, each a little wider than its call.
void AddSweepRows(std::vector<Row> *rows, const std::string &folder, const std::string &file, const std::string &match,
                  int count, double f0, double f1) {
  for (int i = 0; i < count; ++i)
    rows->push_back({folder, file, 0.049 + 0.1 * i, 0.006, match, std::min(f0, f1), std::max(f0, f1), (f0 + f1) / 2});
}

void MakeFolder(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

std::vector<float> Cells(const SlotTemplate &t) { return t.cells; }

TEST(SlotTemplate, KernelAndStartingImage) {
  EXPECT_FLOAT_EQ(slottemplate::Kernel(0, 0), 1);
  EXPECT_FLOAT_EQ(slottemplate::Kernel(0, 1), 1);  // the halving is an integer division
  EXPECT_FLOAT_EQ(slottemplate::Kernel(0, 3), std::exp(-4.0f));
  EXPECT_FLOAT_EQ(slottemplate::Kernel(1, 1), std::exp(-1.0f));
  EXPECT_FLOAT_EQ(slottemplate::Kernel(-2, 2), std::exp(-4.0f));
  // The last terms above 1e-30 stay, the next ones are left out.
  EXPECT_FLOAT_EQ(slottemplate::Kernel(11, 4), std::exp(-68.0f));
  EXPECT_FLOAT_EQ(slottemplate::Kernel(3, 11), std::exp(-65.0f));
  EXPECT_EQ(slottemplate::Kernel(11, 5), 0.0f);  // e^-73
  EXPECT_EQ(slottemplate::Kernel(12, 0), 0.0f);  // e^-72

  const SlotTemplate t = slottemplate::Start(0.004, 0.001, 40000, 1000, 60000, 1000);
  EXPECT_EQ(t.rows, 55);
  EXPECT_EQ(t.width, 52);
  EXPECT_FLOAT_EQ(t.base, 37000);
  EXPECT_FLOAT_EQ(t.hzPerColumn, 500);
  EXPECT_FLOAT_EQ(t.secondsPerRow, 0.0002f);
  ASSERT_EQ(t.cells.size(), 55u * 52u);
  auto at = [&t](int r, int c) { return t.cells[static_cast<size_t>(r) * t.width + c]; };
  EXPECT_FLOAT_EQ(at(27, 26), 1);  // the centre
  EXPECT_FLOAT_EQ(at(27, 29), std::exp(-4.0f));
  EXPECT_FLOAT_EQ(at(28, 27), std::exp(-1.0f));
  EXPECT_FLOAT_EQ(at(25, 24), std::exp(-4.0f));
  EXPECT_EQ(at(0, 0), 0.0f);

  const struct {
    double d, sd, f1, sf1, f2, sf2;
    int rows, width;
    float base;
  } cases[] = {
      {0.004, 0, 40000, 0, 40000, 0, 40, 1, 40000},  // a pure tone keeps one column
      {0, 0, 40000, 0, 50000, 0, 1, 20, 40000},      // no duration: one row
      {0.001, 0, 500, 1000, 2000, 0, 10, 4, 0},      // the low edge is raised to 0 Hz
      {0.004, 0, 50000, 0, 40000, 0, 40, 1, 50000},  // highest below lowest
  };
  for (const auto &c : cases) {
    const SlotTemplate s = slottemplate::Start(c.d, c.sd, c.f1, c.sf1, c.f2, c.sf2);
    EXPECT_EQ(s.rows, c.rows) << c.d << " " << c.f1;
    EXPECT_EQ(s.width, c.width) << c.d << " " << c.f1;
    EXPECT_FLOAT_EQ(s.base, c.base) << c.d << " " << c.f1;
    ASSERT_EQ(s.cells.size(), static_cast<size_t>(s.rows) * s.width);
    EXPECT_FLOAT_EQ(s.cells[static_cast<size_t>(s.rows / 2) * s.width + s.width / 2], 1);
  }
}

// Leaving the terms below 1e-30 out changes nothing once the image is scaled and cut.
TEST(SlotTemplate, WindowedKernelEqualsTheFullOneAfterTheCut) {
  SlotTemplate windowed = slottemplate::Start(0.02, 0, 30000, 0, 60000, 0);
  ASSERT_EQ(windowed.rows, 200);
  ASSERT_EQ(windowed.width, 60);
  std::vector<double> full(windowed.cells.size());
  for (int r = 0; r < windowed.rows; ++r)
    for (int c = 0; c < windowed.width; ++c) {
      const int dr = r - 100, dc = c - 30;
      full[static_cast<size_t>(r) * 60 + c] = std::exp(-static_cast<double>((dr * dr + dc * dc) / 2));
    }
  unsigned seed = 7;
  for (int p = 0; p < 300; ++p) {
    seed = seed * 1103515245u + 12345u;
    const int row = static_cast<int>(seed >> 8) % 200, column = static_cast<int>(seed >> 20) % 60;
    slottemplate::AddKernel(windowed, row, column);
    for (int r = 0; r < 200; ++r)
      for (int c = 0; c < 60; ++c) {
        const int dr = r - row, dc = c - column;
        full[static_cast<size_t>(r) * 60 + c] += std::exp(-static_cast<double>((dr * dr + dc * dc) / 2));
      }
  }
  SlotTemplate reference = windowed;
  for (size_t i = 0; i < full.size(); ++i) reference.cells[i] = static_cast<float>(full[i]);
  slottemplate::Finish(windowed);
  slottemplate::Finish(reference);
  EXPECT_EQ(windowed.rows, reference.rows);
  EXPECT_EQ(windowed.width, reference.width);
  EXPECT_EQ(windowed.base, reference.base);
  ASSERT_EQ(windowed.cells.size(), reference.cells.size());
  size_t differ = 0;
  for (size_t i = 0; i < windowed.cells.size(); ++i)
    if (std::fabs(windowed.cells[i] - reference.cells[i]) > 1e-6f) ++differ;
  EXPECT_EQ(differ, 0u);
}

TEST(SlotTemplate, DetectionsAlignToTheImage) {
  // One bump at row 10, column 5 (2500 Hz); two points 2 rows apart in that column
  // score alike at shifts 8 and 10: the first wins.
  SlotTemplate t;
  t.rows = 30;
  t.width = 20;
  t.cells.assign(600, 0.0f);
  t.cells[10 * 20 + 5] = 1;
  const slottemplate::Point points[] = {{1.0, 2500}, {1.0004, 2500}, {1.0002, 90000}};
  slottemplate::AddDetection(t, points, 3);
  std::vector<float> expected(600, 0.0f);
  expected[10 * 20 + 5] = 1;
  for (int centre : {8, 10})
    for (int r = 0; r < 30; ++r)
      for (int c = 0; c < 20; ++c) expected[static_cast<size_t>(r) * 20 + c] += slottemplate::Kernel(r - centre, c - 5);
  EXPECT_EQ(Cells(t), expected);

  // A detection longer than the image: no shift fits, so shift 0, and only its points
  // inside the image add.
  SlotTemplate s;
  s.rows = 3;
  s.width = 2;
  s.base = 1000;
  s.cells.assign(6, 0.0f);
  const slottemplate::Point longer[] = {{0, 1000}, {0.0002, 1500}, {0.0008, 1000}, {0.0004, 9000}};
  slottemplate::AddDetection(s, longer, 4);
  std::vector<float> sum(6, 0.0f);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c)
      sum[static_cast<size_t>(r) * 2 + c] = slottemplate::Kernel(r, c) + slottemplate::Kernel(r - 1, c - 1);
  EXPECT_EQ(Cells(s), sum);
}

TEST(SlotTemplate, FinishScalesCutsAndTrims) {
  // Values at rows 5 and 25 (margin 2), columns 1 to 2 of 4; 0.05 of the top is cut.
  SlotTemplate t;
  t.rows = 30;
  t.width = 4;
  t.base = 20000;
  t.cells.assign(120, 0.0f);
  t.cells[5 * 4 + 1] = 4;
  t.cells[25 * 4 + 2] = 2;
  t.cells[15 * 4 + 3] = 0.2f;   // exactly 0.05 of the top: cut
  t.cells[28 * 4 + 0] = 0.19f;  // below: cut
  slottemplate::Finish(t);
  EXPECT_EQ(t.rows, 25);  // rows 3 to 27
  EXPECT_EQ(t.width, 2);
  EXPECT_FLOAT_EQ(t.base, 20500);
  std::vector<float> expected(50, 0.0f);
  expected[2 * 2 + 0] = 1;
  expected[22 * 2 + 1] = 0.5f;
  EXPECT_EQ(Cells(t), expected);

  // The margin stops at the image's edges.
  SlotTemplate edge;
  edge.rows = 12;
  edge.width = 1;
  edge.cells.assign(12, 0.0f);
  edge.cells[0] = 1;
  edge.cells[11] = 1;
  slottemplate::Finish(edge);
  EXPECT_EQ(edge.rows, 12);
}

// Slot filling and the written layout, from tables whose inputs are absent (the
// templates stay the starting bump, trimmed).
TEST(AutoIdCallsBuilder, SlotsOfATable) {
  struct Case {
    const char *what;
    std::vector<wxString> classes;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> rows;  // folder: (match, count)
    std::vector<std::string> slots;   // standard output as "cluster:count"
    std::vector<std::string> layout;  // Python's walk without the slot details
  };
  std::vector<Case> cases = {
      {"90 % coverage",
       {"A"},
       {{"A", {{"A.0", 5}, {"A.1", 3}, {"A.2", 1}, {"A.3", 1}}}},
       {"FOLDER A", "A.0:5", "A.1:3", "A.2:1"},
       {"sizes 1 4 20", "matrix 1 1 1 1", "class A", "slot A.0", "slot A.1", "slot A.2", "end",
        "clusters A.0 A.1 A.2 A.3", "left 0"}},
      {"a tenth of the top cluster",
       {"A"},
       {{"A", {{"A.0", 30}, {"A.1", 2}}}},
       {"FOLDER A", "A.0:30"},
       {"sizes 1 2 20", "matrix 1 1", "class A", "slot A.0", "end", "clusters A.0 A.1", "left 0"}},
      {"rows of another class's cluster",
       {"A", "B"},
       {{"0/A", {{"A.0", 2}, {"A.1", 1}}}, {"B", {{"B.2", 1}, {"A.0", 1}}}},
       {"FOLDER A", "A.0:2", "A.1:1", "FOLDER B", "B.2:1"},
       {"sizes 2 3 20", "matrix 0.571429 1 0 0.428571 0 1", "class A", "slot A.0", "slot A.1", "end", "class B",
        "slot B.2", "end", "clusters A.0 A.1 B.2", "left 0"}},
      {"a class name is not a cluster's prefix",
       {"LA", "LABO"},
       {{"LA", {{"LABO.3", 3}, {"LA.1", 1}}}, {"LABO", {{"LABO.3", 2}}}, {"Z", {{"LA.1", 1}}}},
       {"FOLDER LA", "LA.1:1", "FOLDER LABO", "LABO.3:2"},
       {"sizes 2 2 20", "matrix 0.428571 1 0.571429 0", "class LA", "slot LA.1", "end", "class LABO", "slot LABO.3",
        "end", "clusters LABO.3 LA.1", "left 0"}},
  };
  // 23 clusters of one row: 20 slots and no end mark, then the next class.
  Case full{"every slot filled", {"A", "B"}, {{"A", {}}, {"B", {{"B.0", 1}}}}, {"FOLDER A"}, {}};
  std::string clusters = "clusters";
  for (int k = 0; k < 23; ++k) {
    full.rows[0].second.push_back({"A." + std::to_string(k), 1});
    clusters += " A." + std::to_string(k);
    if (k < 20) full.slots.push_back("A." + std::to_string(k) + ":1");
  }
  full.slots.insert(full.slots.end(), {"FOLDER B", "B.0:1"});
  full.layout = {"sizes 2 24 20", "", "class A"};
  for (int k = 0; k < 20; ++k) full.layout.push_back("slot A." + std::to_string(k));
  full.layout.insert(full.layout.end(), {"class B", "slot B.0", "end", clusters + " B.0", "left 0"});
  cases.push_back(full);

  BatchFolder folder;
  std::vector<std::string> written;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    std::vector<Row> rows;
    for (const auto &f : c.rows)
      for (const auto &m : f.second) AddRows(&rows, f.first, m.first, m.second);
    WriteClusterCsv(folder.out, rows);
    const Built b = Build(folder, c.classes);
    ASSERT_TRUE(b.ok) << c.what << ": " << b.error;
    EXPECT_EQ(SlotCounts(b.out), c.slots) << c.what;
    // The program's reader finds the same slots.
    Classifier4 reader;
    wxString refusal;
    ASSERT_TRUE(reader.LoadMemberBytes("calls.dat", b.bytes.data(), b.bytes.size(), &refusal)) << c.what << refusal;
    std::vector<int> slots;
    for (const std::string &line : c.layout) {
      if (line.rfind("class ", 0) == 0) slots.push_back(0);
      if (line.rfind("slot ", 0) == 0) ++slots.back();
    }
    for (size_t j = 0; j < slots.size(); ++j) EXPECT_EQ(reader.GetSlotCount(static_cast<int>(j)), slots[j]) << c.what;
    written.push_back(folder.tmp + "/calls" + std::to_string(i) + ".dat");
    ASSERT_EQ(std::rename((folder.out + "/calls.dat").c_str(), written.back().c_str()), 0);
  }
  const std::vector<std::string> layouts = PythonLayouts(written);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> layout = Lines(layouts[i], false);
    if (cases[i].layout.size() > 1 && cases[i].layout[1].empty() && layout.size() > 1) layout[1] = "";  // not compared
    EXPECT_EQ(layout, cases[i].layout) << cases[i].what;
  }
}

// The means and deviations of a slot's rows make its template; without inputs it is the
// starting bump of 55 x 52 cut to the 5 x 5 cells above 0.05 around its centre (27, 26).
TEST(AutoIdCallsBuilder, SlotLineAndTemplateFromTheRowValues) {
  BatchFolder folder;
  std::vector<Row> rows = {{"A", "a.zc", 0.1, 0.003, "A.0", 39000, 59000, 49000},
                           {"A", "a.zc", 0.2, 0.005, "A.0", 41000, 61000, 51000}};
  WriteClusterCsv(folder.out, rows);
  const Built b = Build(folder, {"A"});
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.out, "FOLDER A\n  A.0 0.004000 40000.000000 60000.000000 50000.000000 2\n");
  EXPECT_EQ(Lines(PythonLayout(folder.out + "/calls.dat"), true),
            (std::vector<std::string>{"sizes 1 1 20", "matrix 1", "class A", "slot A.0", "  49000 500 0.0002 5 5 1",
                                      "end", "clusters A.0", "left 0"}));
  // The program's own reader takes the same file.
  Classifier4 reader;
  wxString refusal;
  ASSERT_TRUE(reader.LoadMemberBytes("calls.dat", b.bytes.data(), b.bytes.size(), &refusal)) << refusal;
  ASSERT_EQ(reader.GetSlotCount(0), 1);
  const CallTemplate *t = static_cast<const CallTemplate *>(reader.GetTemplate(0, 0));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows, 5);
  EXPECT_EQ(t->width, 5);
  EXPECT_FLOAT_EQ(t->baseHz, 49000);
  EXPECT_FLOAT_EQ(t->cells[2 * 5 + 2], 1);
  EXPECT_FLOAT_EQ(t->cells[0 * 5 + 2], std::exp(-2.0f));
  EXPECT_EQ(t->cells[0], 0.0f);  // e^-4 is below the cut
}

// Two sweep types in class A, one in B, their rows interleaved: the file is the same
// bytes on one thread and on four, and both readers take it.
TEST(AutoIdCallsBuilder, SameBytesOnAnyThreadCountAndBothReadersTakeThem) {
  BatchFolder folder;
  MakeFolder(folder.in + "/A");
  MakeFolder(folder.in + "/B");
  WriteSweeps(folder.in + "/A/a1.zc", 50000, 40000, 4);
  WriteSweeps(folder.in + "/A/a2.zc", 70000, 55000, 3);
  WriteSweeps(folder.in + "/B/b1.zc", 30000, 24000, 4);
  std::vector<Row> a0, a1, b0, rows;
  AddSweepRows(&a0, "A", "a1.zc", "A.0", 4, 50000, 40000);
  AddSweepRows(&a1, "A", "a2.zc", "A.1", 3, 70000, 55000);
  AddSweepRows(&b0, "B", "b1.zc", "B.0", 4, 30000, 24000);
  for (size_t i = 0; i < 4; ++i)
    for (const std::vector<Row> *v : {&a0, &b0, &a1})
      if (i < v->size()) rows.push_back((*v)[i]);
  WriteClusterCsv(folder.out, rows);

  const Built one = Build(folder, {"A", "B"}, 1);
  ASSERT_TRUE(one.ok) << one.error;
  for (int threads : {4, 3}) {
    const Built more = Build(folder, {"A", "B"}, threads);
    ASSERT_TRUE(more.ok) << more.error;
    EXPECT_EQ(more.bytes, one.bytes) << threads;
    EXPECT_EQ(more.out, one.out) << threads;
  }

  Classifier4 reader;
  wxString refusal;
  ASSERT_TRUE(reader.LoadMemberBytes("calls.dat", one.bytes.data(), one.bytes.size(), &refusal)) << refusal;
  ASSERT_EQ(reader.GetClassCount(), 2);
  EXPECT_EQ(reader.GetClassCode(1), "B");
  EXPECT_EQ(reader.GetSlotCount(0), 2);
  EXPECT_EQ(reader.GetSlotCount(1), 1);
  // Clusters in the sorted table's order: A.0 and A.1 (folder A), then B.0.
  EXPECT_EQ(reader.FindCallCluster("B.0"), 2);
  EXPECT_FLOAT_EQ(reader.GetCallScore(0, 1), 1);
  // Each template holds its own sweep: the bumps of the points, not only the starting one.
  const struct {
    int c, slot;
    double low, high;
  } sweeps[] = {{0, 0, 40000, 50000}, {0, 1, 55000, 70000}, {1, 0, 24000, 30000}};
  const std::vector<std::string> layout = Lines(PythonLayout(folder.out + "/calls.dat"), true);
  for (const auto &s : sweeps) {
    const CallTemplate *t = static_cast<const CallTemplate *>(reader.GetTemplate(s.c, s.slot));
    ASSERT_NE(t, nullptr);
    EXPECT_GT(t->rows, 10) << s.low;
    EXPECT_NEAR(t->baseHz, s.low, 2000) << s.low;
    EXPECT_NEAR(t->baseHz + t->hzPerBin * (t->width - 1), s.high, 2000) << s.low;
    char line[128];
    std::snprintf(line, sizeof line, "  %g 500 0.0002 %d %d 1", t->baseHz, t->width, t->rows);
    EXPECT_NE(std::find(layout.begin(), layout.end(), line), layout.end()) << line;
  }
  EXPECT_EQ(layout.back(), "left 0");
}

// Files of the same name in two class folders are two inputs.
TEST(AutoIdCallsBuilder, SameFileNameInTwoFoldersIsTwoInputs) {
  BatchFolder folder;
  MakeFolder(folder.in + "/A");
  MakeFolder(folder.in + "/B");
  WriteSweeps(folder.in + "/A/f.zc", 50000, 40000, 3);
  WriteSweeps(folder.in + "/B/f.zc", 30000, 24000, 3);
  std::vector<Row> a, b;
  AddSweepRows(&a, "A", "f.zc", "A.0", 3, 50000, 40000);
  AddSweepRows(&b, "B", "f.zc", "B.0", 3, 30000, 24000);
  std::vector<Row> both = a;
  both.insert(both.end(), b.begin(), b.end());

  auto templates = [&folder](const std::vector<Row> &rows, const std::vector<wxString> &classes) {
    WriteClusterCsv(folder.out, rows);
    const Built built = Build(folder, classes);
    EXPECT_TRUE(built.ok) << built.error;
    Classifier4 reader;
    wxString refusal;
    EXPECT_TRUE(reader.LoadMemberBytes("calls.dat", built.bytes.data(), built.bytes.size(), &refusal)) << refusal;
    std::vector<std::vector<float>> cells;
    for (size_t c = 0; c < classes.size(); ++c) {
      const CallTemplate *t = static_cast<const CallTemplate *>(reader.GetTemplate(static_cast<int>(c), 0));
      cells.push_back(t ? t->cells : std::vector<float>());
    }
    return cells;
  };
  const std::vector<std::vector<float>> together = templates(both, {"A", "B"}),
                                        alone = {templates(a, {"A"})[0], templates(b, {"B"})[0]};
  ASSERT_EQ(together.size(), 2u);
  EXPECT_GT(together[1].size(), 25u);  // more than the bare bump: B's own points
  EXPECT_EQ(together[0], alone[0]);
  EXPECT_EQ(together[1], alone[1]);
}

TEST(AutoIdCallsBuilder, FailuresAreReported) {
  {
    BatchFolder folder;
    const Built b = Build(folder, {"A"});
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "Unable to open cluster.csv");
    EXPECT_TRUE(b.bytes.empty());
    EXPECT_EQ(b.out, "");
  }
  {
    BatchFolder folder;
    std::ofstream(folder.out + "/cluster.csv") << "FOLDER,IN FILE,OFFSET,DURATION,TOP1MATCH,Fmin,Fmax,MANUAL ID\n"
                                                  "A,f,0,0.004,A.0,40000,60000,\n";
    const Built b = Build(folder, {"A"});
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "cluster.csv does not contain all required headers");
    EXPECT_FALSE(outtest::FileExists(folder.out + "/calls.dat"));
  }
  {
    BatchFolder folder;
    std::vector<Row> rows;
    AddRows(&rows, "A", "A.0", 2);
    WriteClusterCsv(folder.out, rows);
    MakeFolder(folder.out + "/calls.dat");  // in the way of the file
    const Built b = Build(folder, {"A"});
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "Unable to write " + folder.out + "/calls.dat: Is a directory");
    EXPECT_EQ(b.out, "");
    EXPECT_EQ(outtest::FilesBelow(folder.out), std::vector<std::string>{"cluster.csv"});
  }
  {
    // A duration no recording has: refused, not allocated.
    BatchFolder folder;
    WriteClusterCsv(folder.out, {{"A", "f", 0, 1e9, "A.0"}});
    const Built b = Build(folder, {"A"});
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "The call template of A.0 in A is too large");
  }
}

// The class is the folder's name: folders named otherwise than the labels, a class
// without rows, or one whose rows all fell in another class's clusters would give a
// member that names one class for all. Refused, and nothing written.
TEST(AutoIdCallsBuilder, ClassesTheTableDoesNotFillAreRefused) {
  const struct {
    const char *name;
    std::vector<std::pair<std::string, std::string>> rows;  // folder, TOP1MATCH
    std::string error;
  } cases[] = {
      {"folders are not the labels",
       {{"HIGHF", "BATX.0"}, {"sites/LOWF", "BATY.1"}},
       "No row of cluster.csv has a FOLDER named like a class (the folder's name is the class): classes BATX, "
       "BATY; folders HIGHF, LOWF"},
      {"empty table",
       {},
       "No row of cluster.csv has a FOLDER named like a class (the folder's name is the class): "
       "classes BATX, BATY; folders none"},
      {"a class without rows",
       {{"BATX", "BATX.0"}, {"HIGHF", "BATY.1"}},
       "Class BATY has no row in cluster.csv: no FOLDER is named BATY (the folder's name is the class)"},
      {"a class without its own clusters",
       {{"BATX", "BATX.0"}, {"BATY", "BATX.0"}, {"BATY", "BATX.0"}},
       "Class BATY gets no call template: none of its 2 rows in cluster.csv has a TOP1MATCH of its own (BATY.n)"},
  };
  for (const auto &c : cases) {
    BatchFolder folder;
    std::vector<Row> rows;
    for (const auto &r : c.rows) AddRows(&rows, r.first, r.second, 1);
    WriteClusterCsv(folder.out, rows);
    const Built b = Build(folder, {"BATX", "BATY"});
    EXPECT_FALSE(b.ok) << c.name;
    EXPECT_EQ(b.error, c.error) << c.name;
    EXPECT_EQ(b.out, "") << c.name;
    EXPECT_EQ(outtest::FilesBelow(folder.out), std::vector<std::string>{"cluster.csv"}) << c.name;
  }
}

}  // namespace auto_id_calls_builder_test
