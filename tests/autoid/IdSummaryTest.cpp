// The ID summary: the folder tree and its rows, the presence estimates against a Python
// script that follows the same steps literally, and the matrix inversion; and the
// statistics JSON of one decision.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/PulseStats.h"
#include "autoid/ClassifierBase.h"
#include "autoid/ExtractorBase.h"
#include "autoid/IdSummaryNode.h"
#include "autoid/PresenceModel.h"
#include "fixtures/RunProgram.h"
#include "fixtures/TableClassifier.h"
#include "foundation/TextNumber.h"

namespace id_summary_test {

using fixtures::TableClassifier;

// Write delivers its text in pieces through the callback; this gathers them into one UTF-8 string.
std::string Written(const IdSummaryNode &root, TableClassifier &c, const wxString &name) {
  std::string out;
  root.Write(c, name, [&out](const wxString &t) { out += t.utf8_str(); });
  return out;
}

// The values as the summary prints them.
std::vector<std::string> Printed(const std::vector<double> &values) {
  std::vector<std::string> out;
  // Compares the printed text rather than using a tolerance, so the summary's seven-decimal
  // rounding is what counts. For example, 1 prints as "1.0000000".
  for (double v : values) out.push_back(std::string(nv::FormatC("%9.7f", v).utf8_str()));
  return out;
}

// Gives one presence value per enabled class, in the model's order. The default probes are
// kRankOne; the oracle test also runs kRecompute, the probes that recompute the modelled counts.
std::vector<double> Presence(TableClassifier &c, const std::vector<int32_t> &counts,
                             PresenceModel::Probes probes = PresenceModel::kRankOne) {
  PresenceModel m(c, counts.data(), probes);
  std::vector<double> v;
  for (int i = 0; i < m.GetEnabledCount(); ++i) v.push_back(m.GetPresence(i));
  return v;
}

TEST(IdStatistics, JsonOfADecision) {
  // The second argument is the classifier version. The third code holds a quote and a backslash to
  // test JSON escaping.
  TableClassifier c({"AAAA", "BBBB", "C\"\\"}, 10);
  IdResult r;
  r.id = 0;
  r.alternate1 = 1;
  r.alternate2 = -1;
  r.score = 0.5f;
  r.matching = 3;
  r.analysed = 4;
  PulseParams p;
  p.fc = 40000;
  p.dur = 0.005;
  p.fmax = 41500;
  p.fmin = 38250;
  p.fmean = 39999;
  p.tbc = 0.1;
  p.fk = 40500;
  p.tk = 0.0012;
  p.sc = -1.255;
  p.s1 = 12.5;
  p.tc = 0.004;
  p.qual = 0.125;
  // The parameters appear scaled: 40000 Hz becomes 40.000, 0.005 s becomes 5.000 and 0.1 becomes
  // 100.000. The match ratio is 3/4 = 0.750, and alternate2 of -1 is left out of the alternates.
  // Sc and S1 print with two decimals, so -1.255 gives -1.25 and 0.125 gives 0.12.
  EXPECT_EQ(std::string(FormatIdJson(r, p, &c).utf8_str()),
            "{\"id\":\"AAAA\",\"score\":0.500000,\"pulses\":4,\"matching\":3,\"match ratio\":0.750,"
            "\"alternates\":[\"BBBB\"],\"Fc\":40.000,\"Sc\":-1.25,\"Dur\":5.000,\"Fmax\":41.500,\"Fmin\":38.250,"
            "\"Fmean\":39.999,\"TBC\":100.000,\"Fk\":40.500,\"Tk\":1.200,\"S1\":12.50,\"Tc\":4.000,"
            "\"Qual\":0.12}");
  // NoID: no score, matching or ratio, whatever the result held.
  r.id = -1;
  // Score, matching and ratio print as zero even though the result still holds 0.5 and 3.
  EXPECT_TRUE(FormatIdJson(r, p, &c).StartsWith(
      "{\"id\":\"NoID\",\"score\":0.000000,\"pulses\":4,\"matching\":0,\"match ratio\":0.000,"
      "\"alternates\":[\"BBBB\"],\"Fc\":40.000,"))
      << FormatIdJson(r, p, &c);
  // A code with a quote and a backslash stays one JSON string.
  r.id = 2;
  // Alternate1 is now the same class as the id, and the output below shows it listed in the
  // alternates anyway, followed by alternate2.
  r.alternate1 = 2;
  r.alternate2 = 0;
  const std::string text(FormatIdJson(r, p, &c).utf8_str());
  // Python's json module must parse the text. The printed list is Python's repr, which doubles the
  // backslash, hence the four backslashes in the expected C++ literal.
  const ProgramResult py = RunProgram(
      "python3", {"-c", "import json,sys\nd=json.loads(sys.stdin.read())\nprint(d['id'],d['alternates'],d['Fc'])"}, {},
      text);
  EXPECT_EQ(py.out, "C\"\\ ['C\"\\\\', 'AAAA'] 40.0\n") << text << py.err;
  r.analysed = 0;
  // With no pulses analysed there is no JSON at all, not even an empty object.
  EXPECT_EQ(FormatIdJson(r, p, &c), "");
}

TEST(IdSummaryTree, RowsFollowTheFoldersInPreOrder) {
  // Codes in class order B, A, C; C disabled has no column anywhere.
  TableClassifier c({"B", "A", "C"}, 10);
  c.enabled_[2] = false;
  // The counters cover the 3 classes plus NoID at index 3 and Noise at index 4. Index 5 lies past
  // them and is dropped.
  IdSummaryNode root(3);
  wxArrayString ab;
  ab.Add("A");
  ab.Add("B");
  // A two-level path creates folder A and, inside it, folder B; the count goes to the innermost
  // folder and shows in every row above it.
  root.Add(ab, 1);               // class A
  root.Add(wxArrayString(), 0);  // class B, only at the root
  wxArrayString lower, upper;
  lower.Add("a");
  upper.Add("B");
  root.Add(lower, 3);  // NoID
  root.Add(upper, 4);  // Noise
  root.Add(upper, 2);  // the disabled class: counted, not shown
  root.Add(upper, 5);  // past the counters: nowhere
  EXPECT_EQ(root.GetMaxDepth(), 2);
  EXPECT_EQ(root.GetCounter(1), 1);
  // The root row sums all rows. "*" fills the path cells below a row's own depth. The sibling
  // folders print as A, B, a, not in the order they were added, so "B" sorts before "a". With one
  // count in a single class, a row gets p-value 0 for that class and 1 for the unseen one. Each
  // data row ends with an empty cell.
  EXPECT_EQ(Written(root, c, "tiny"),
            "NOCTIVAGRANT 5.1.9g\r\n"
            "tiny S/A: 0,,,A,B,,NOID,NOISE,,Presence P-Values:,A,B\r\n"
            "\"\",\"*\",\"*\",1,1,,1,1,,,0.0000000,0.0000000,\r\n"
            ",\"A\",\"*\",1,,,0,0,,,0.0000000,1.0000000,\r\n"
            ",,\"B\",1,,,0,0,,,0.0000000,1.0000000,\r\n"
            ",\"B\",\"*\",,,,0,1,,,1.0000000,1.0000000,\r\n"
            ",\"a\",\"*\",,,,1,0,,,1.0000000,1.0000000,\r\n");
}

TEST(IdSummaryTree, NamesAndCodesKeepTheColumns) {
  TableClassifier c({"A,1", "B\"2"}, 10);
  // With roc_ set to 2, the header prints "S/A:+1" where the default prints " 0".
  c.roc_ = 2;
  IdSummaryNode root(2);
  wxArrayString path;
  path.Add("x\"y,z");
  root.Add(path, 0);
  // Cells holding a comma or a quote are wrapped in quotes with inner quotes doubled. This applies
  // to the package name, the codes and the folder names.
  const std::string text = Written(root, c, "pkg, one");
  EXPECT_EQ(text,
            "NOCTIVAGRANT 5.1.9g\r\n"
            "\"pkg, one S/A:+1\",,\"A,1\",\"B\"\"2\",,NOID,NOISE,,Presence P-Values:,\"A,1\",\"B\"\"2\"\r\n"
            "\"\",\"*\",1,,,0,0,,,0.0000000,1.0000000,\r\n"
            ",\"x\"\"y,z\",1,,,0,0,,,0.0000000,1.0000000,\r\n");
  // Python reads every row with the header's columns (rows add one empty cell).
  const ProgramResult r = RunProgram("python3",
                                     {"-c",
                                      "import csv,sys\nrows=list(csv.reader(sys.stdin.read().split('\\r\\n')[1:-1]))\n"
                                      "print(len(rows[0]),[len(x) for x in rows[1:]],rows[2][1],rows[0][2])"},
                                     {}, text);
  // Python's csv reader gives 11 header cells and 12 for each row, because of the trailing comma.
  // It reads the folder and the first code back unquoted.
  EXPECT_EQ(r.out, "11 [12, 12] x\"y,z A,1\n") << r.err;
}

TEST(IdSummaryTree, SortedPositionWithoutClassGetsNoColumn) {
  TableClassifier c({"A", "B"}, 10);
  // This makes one sorted position map to no class. Only B then gets a column in the header, the
  // counts and the p-values.
  c.sortedOverride_ = 0;
  IdSummaryNode root(2);
  root.Add(wxArrayString(), 1);
  EXPECT_EQ(Written(root, c, "t"),
            "NOCTIVAGRANT 5.1.9g\r\nt S/A: 0,B,,NOID,NOISE,,Presence P-Values:,B\r\n"
            "\"\",1,,0,0,,,1.0000000,\r\n");
}

TEST(Presence, IdentityModelKnownAnswers) {
  TableClassifier three({"A", "B", "C"}, 10);
  // Forcing an observed class to 0 leaves its count unexplained; an unseen one costs nothing.
  using Texts = std::vector<std::string>;
  // A and B were seen, so forcing either to zero leaves counts the model cannot explain, and its
  // p-value falls to 0. C was never seen, so forcing it away changes nothing and it gets 1.
  EXPECT_EQ(Printed(Presence(three, {5, 3, 0})), (Texts{"0.0000000", "0.0000000", "1.0000000"}));
  EXPECT_EQ(Printed(Presence(three, {0, 0, 0})), (Texts{"1.0000000", "1.0000000", "1.0000000"}));
  TableClassifier one({"A", "B"}, 10);
  one.enabled_[1] = false;
  // With a single enabled class there is nothing to compare. One value of 1 comes back whatever
  // the counts, as in the script's n<=1 branch.
  EXPECT_EQ(Presence(one, {7, 2}), (std::vector<double>{1}));
}

TEST(Presence, ClassWithoutTestDetectionsIsNotNaN) {
  for (int version : {7, 10}) {
    TableClassifier c({"A", "B", "C"}, version);
    // B was never tested: no counts in its row and a total of 0.
    c.totals_[1] = 0;
    for (int j = 0; j < 3; ++j) c.Set(1, j, 0);
    const std::vector<double> v = Presence(c, {4, 0, 3});
    ASSERT_EQ(v.size(), 3u);
    for (double x : v) EXPECT_TRUE(std::isfinite(x)) << version;
    // As if always reported as itself: unseen, so forcing it away costs nothing.
    EXPECT_NEAR(v[1], 1.0, 1e-7) << version;
    // The near-zero check on A runs only for version 10 in this loop.
    if (version >= 9) {
      EXPECT_LT(v[0], 1e-6);
    }
  }
}

TEST(Presence, AscentAtAFlatPointKeepsItsProportions) {
  TableClassifier c({"A", "B"}, 10);
  PresenceModel m(c, std::vector<int32_t>{0, 0}.data());
  m.Proportions() = {0.25, 0.75};
  // With all-zero counts the log-likelihood is 0 at every point, so the gradient is zero. The
  // ascent stops at once and returns 0 without moving the proportions. The -1 forces no class to
  // zero.
  EXPECT_EQ(m.Maximise(-1), 0.0);
  EXPECT_EQ(m.Proportions(), (std::vector<double>{0.25, 0.75}));
}

// The same steps written out in Python, literally: full-pivot inversion, probes that
// recompute the modelled counts, the single-precision root. One case per line in, one
// line of "%9.7f" values out.
const char *kOracle = R"PY(
import math, struct, sys
def f32(x):
    try: return struct.unpack('f', struct.pack('f', x))[0]
    except OverflowError: return math.inf
def invert(a, n):
    used=[0]*n; rows=[0]*n; cols=[0]*n
    for s in range(n):
        big=0.0; r0=-1; c0=-1
        for r in range(n):
            if used[r]: continue
            for c in range(n):
                if used[c]: continue
                v=abs(a[r][c])
                if r0<0 or v>big: big=v; r0=r; c0=c
        if r0<0 or a[r0][c0]==0.0: return False
        used[c0]=1
        if r0!=c0: a[r0],a[c0]=a[c0],a[r0]
        rows[s]=r0; cols[s]=c0
        inv=1.0/a[c0][c0]; a[c0][c0]=1.0
        a[c0]=[x*inv for x in a[c0]]
        for r in range(n):
            if r==c0: continue
            f=a[r][c0]; a[r][c0]=0.0
            a[r]=[a[r][k]-a[c0][k]*f for k in range(n)]
    for s in range(n-1,-1,-1):
        if rows[s]!=cols[s]:
            for r in range(n): a[r][rows[s]],a[r][cols[s]]=a[r][cols[s]],a[r][rows[s]]
    return True
def norm(p):
    p=[x if x>=0 else 0.0 for x in p]
    s=0.0
    for x in p: s+=x
    return p if s==0 else [x/s for x in p]
def ll(A,p,c,v):
    n=len(p); t=0.0
    for i in range(n):
        q=0.0
        for k in range(n): q+=A[i][k]*p[k]
        if q<=0:
            if v<9 or c[i]!=0: t+=-1e10
            continue
        t+=c[i]*math.log(q)
    return t
def maximise(A,p,c,v,f):
    n=len(p)
    if f>=0: p[f]=0.0
    p=norm(p); L=ll(A,p,c,v); rnd=0
    while True:
        rnd+=1
        g=[0.0]*n; G=0.0
        for i in range(n):
            if i==f: continue
            pr=list(p); pr[i]+=1e-8; g[i]=(ll(A,norm(pr),c,v)-L)/1e-8; G+=g[i]*g[i]
        if not G>0: break
        root=f32(math.sqrt(f32(G)))
        before=list(p)
        for i in range(n):
            if i!=f: p[i]+=0.01*(g[i]/root)
        p=norm(p); L2=ll(A,p,c,v)
        if L2<=L or rnd>500: p=before; break
        L=L2
    return L,p
for line in sys.stdin:
    w=line.split()
    if not w: continue
    v=int(w[0]); C=int(w[1]); k=2
    order=[int(x) for x in w[k:k+C]]; k+=C
    en=[int(x) for x in w[k:k+C]]; k+=C
    T=[float(x) for x in w[k:k+C]]; k+=C
    M=[[float(w[k+i*C+j]) for j in range(C)] for i in range(C)]; k+=C*C
    cnt=[float(x) for x in w[k:k+C]]
    cls=[x for x in order if en[x]]
    n=len(cls)
    if n<=1: print(' '.join('%9.7f'%1.0 for _ in cls)); continue
    A=[[0.0]*n for _ in range(n)]
    for ii,i in enumerate(cls):
        E=sum(M[i][j] for j in range(C) if en[j]); D=sum(M[i][j] for j in range(C) if not en[j])
        den=(E/(D+E)*T[i]+E if D+E>0 else 0.0) if v<9 else T[i]
        if den==0 or not math.isfinite(den): A[ii][ii]=1.0; continue
        for jj,j in enumerate(cls): A[jj][ii]=((M[i][j]+1) if v<9 else M[i][j])/den
    c=[cnt[i] for i in cls]
    inv=[list(r) for r in A]
    if invert(inv,n): p=[sum(inv[i][j]*c[j] for j in range(n)) for i in range(n)]
    else: p=[c[i]/A[i][i] if A[i][i]!=0 else 0.0 for i in range(n)]
    LL,p=maximise(A,p,c,v,-1)
    out=[]
    for i in range(n):
        Li,_=maximise(A,list(p),c,v,i)
        out.append(min(1.0,math.exp(Li-LL)))
    print(' '.join('%9.7f'%x for x in out))
)PY";

struct OracleCase {
  int version, classes;
  // A disabled class is dropped from the model entirely. A zero-total class has its confusion row
  // cleared as well.
  int disabled;   // class index, -1 none
  int zeroTotal;  // class index, -1 none
  unsigned seed;
};

TEST(Presence, AgreesWithALiteralPythonAscent) {
  // The cases cover versions 7, 9 and 10, from 2 to 7 classes, some with a disabled class, some
  // with a zero-total class, and one with both.
  const OracleCase cases[] = {{10, 2, -1, -1, 1}, {7, 2, -1, -1, 2}, {10, 3, -1, -1, 3}, {7, 4, 1, -1, 4},
                              {10, 5, 2, -1, 5},  {7, 6, -1, 3, 6},  {10, 6, 0, 4, 7},   {9, 7, 6, -1, 8}};
  std::string input;
  std::vector<std::vector<double>> ours, literal;
  for (const OracleCase &k : cases) {
    // Each case has its own seed, so the same counts and matrix are rebuilt on every run.
    std::mt19937 rng(k.seed);
    std::vector<std::string> codes;
    // The codes run backwards through the alphabet (K, J, I, …) as the index rises.
    for (int i = 0; i < k.classes; ++i) codes.push_back(std::string(1, static_cast<char>('K' - i)));
    TableClassifier c(codes, k.version);
    std::vector<int32_t> counts(k.classes);
    for (int i = 0; i < k.classes; ++i) {
      int total = 0;
      for (int j = 0; j < k.classes; ++j) {
        // Diagonal cells get 40 to 99 and off-diagonal cells 0 to 11, so each class is mostly
        // reported as itself.
        const int m = i == j ? 40 + static_cast<int>(rng() % 60) : static_cast<int>(rng() % 12);
        c.Set(i, j, m);
        total += m;
      }
      // The total adds 0 to 19 to the row sum, so the denominator differs from the counts in the
      // matrix.
      c.totals_[i] = total + static_cast<int>(rng() % 20);
      // About one class in three gets a count of 0, which exercises the zero-count rule in the
      // script's likelihood. The others get 0 to 49.
      counts[i] = rng() % 3 == 0 ? 0 : static_cast<int32_t>(rng() % 50);
    }
    if (k.disabled >= 0) c.enabled_[k.disabled] = false;
    if (k.zeroTotal >= 0) {
      c.totals_[k.zeroTotal] = 0;
      for (int j = 0; j < k.classes; ++j) c.Set(k.zeroTotal, j, 0);
    }
    // The fields follow the order the script parses: version, class count, sorted order, enabled
    // flags, totals, the matrix row by row, then the counts.
    std::ostringstream line;
    line << k.version << " " << k.classes;
    for (int p = 0; p < k.classes; ++p) line << " " << c.GetSortedClass(p);
    for (int i = 0; i < k.classes; ++i) line << " " << (c.enabled_[i] ? 1 : 0);
    for (int i = 0; i < k.classes; ++i) line << " " << c.totals_[i];
    for (int i = 0; i < k.classes; ++i)
      for (int j = 0; j < k.classes; ++j) line << " " << c.Get(i, j);
    for (int i = 0; i < k.classes; ++i) line << " " << counts[i];
    input += line.str() + "\n";
    ours.push_back(Presence(c, counts));
    // Both probe kinds are checked against the same script output.
    literal.push_back(Presence(c, counts, PresenceModel::kRecompute));
  }
  const ProgramResult r = RunProgram("python3", {"-c", kOracle}, {}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (size_t i = 0; i < ours.size(); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "case " << i;
    std::istringstream values(line);
    for (size_t j = 0; j < ours[i].size(); ++j) {
      double want = 0;
      ASSERT_TRUE(values >> want) << "case " << i << ": " << line;
      // The tolerance of 1.01e-7 is just over one unit in the last printed place of "%9.7f".
      EXPECT_NEAR(ours[i][j], want, 1.01e-7) << "case " << i << " class " << j;
      EXPECT_NEAR(literal[i][j], want, 1.01e-7) << "case " << i << " class " << j;
    }
  }
}

TEST(InvertMatrix, ProductIsTheIdentity) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<std::vector<double>> matrices;
  // One nonzero entry per row and column and a zero diagonal force every pivot off the diagonal,
  // so the final column swaps are exercised.
  matrices.push_back({0, 0, 1, 0, 2, 0, 3, 0, 0});
  for (int k = 0; k < 4; ++k) {
    std::vector<double> m(36);
    for (double &x : m) x = u(rng);
    matrices.push_back(m);
  }
  for (const std::vector<double> &a : matrices) {
    // The first matrix has 9 entries and is 3×3; the random ones have 36 and are 6×6.
    const int n = a.size() == 9 ? 3 : 6;
    std::vector<double> inverse = a;
    ASSERT_TRUE(InvertMatrix(inverse.data(), n));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        double s = 0;
        for (int k = 0; k < n; ++k) s += a[i * n + k] * inverse[k * n + j];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << "n " << n << " at " << i << "," << j;
      }
    }
  }
  // The second row is twice the first, so the matrix is singular and the inversion must report
  // failure.
  std::vector<double> singular = {1, 2, 3, 2, 4, 6, 0, 1, 1};
  EXPECT_FALSE(InvertMatrix(singular.data(), 3));
  std::vector<double> zero(4, 0.0);
  // An all-zero matrix fails on its first pivot, like the script's zero-pivot return.
  EXPECT_FALSE(InvertMatrix(zero.data(), 2));
}

}  // namespace id_summary_test
