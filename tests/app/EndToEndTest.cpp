// The main road with the real program over generated recordings: a good WAV at
// 250 kHz, one at 384 kHz in a sub-folder, a broken WAV and a file of another type. The
// log, "meta.csv" and the batch database file are checked by outside readers: Python's
// csv, gzip and hashlib, which recompute every digest on their own.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fixtures/BatSignals.h"
#include "fixtures/ByteBuilder.h"
#include "fixtures/ExampleRecordings.h"
#include "fixtures/QbcFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "fixtures/ZcFixtures.h"

namespace end_to_end_test {

NV_THREADED_SUITE(EndToEnd)

// Checks the outputs of the batch; prints one line per mismatch, then "DONE".
const char *const kCheck = R"PY(
import base64, csv, gzip, hashlib, io, struct, sys
out, inp, seed = sys.argv[1], sys.argv[2], sys.argv[3]
files = {'SITE1_20190530_213015.wav': '', 'SITE1_20190530_214502.wav': 'sub'}
def fail(*a): print('FAIL', *a)
def b64md5(b): return base64.b64encode(hashlib.md5(b).digest()).decode()
def data_chunk(path):
    b = open(path, 'rb').read(); p = 12
    while p + 8 <= len(b):
        cid, size = b[p:p+4], struct.unpack('<I', b[p+4:p+8])[0]
        if cid == b'data': return b[p+8:p+8+size]
        p += 8 + size + (size & 1)
def path_of(name): return inp + '/' + (files[name] + '/' if files[name] else '') + name

with open(out + '/meta.csv', newline='', encoding='utf-8') as f: rows = list(csv.reader(f))
header = ('INDIR,FOLDER,IN FILE,DURATION,DATE,TIME,HOUR,DATE-12,TIME-12,HOUR-12,LATITUDE,LONGITUDE,MODEL,'
          'SERIAL NO,FIRMWARE,PREFIX,NOTES,AUTO ID,PULSES,MATCHING,MATCH RATIO,MARGIN,FILES,MANUAL ID,ORGID,'
          'USERID,REVIEW ORGID,REVIEW USERID,INPATHMD5').split(',')
if rows[0] != header: fail('meta header', rows[0])
body = sorted(rows[1:], key=lambda r: r[2])
if len(body) != 2: fail('meta rows', len(body))
want = {'SITE1_20190530_213015.wav': ('', '5', '2019-05-30', '21:30:15', '21', '2019-05-30', '09:30:15', '9',
                                      'Synthetic example: a pass of FM calls'),
        'SITE1_20190530_214502.wav': ('sub', '4', '2019-05-30', '21:45:02', '21', '2019-05-30', '09:45:02', '9',
                                      'Synthetic example: a fast pass at 384 kHz')}
for r in body:
    c = dict(zip(header, r)); name = c['IN FILE']
    w = want.get(name)
    if not w: fail('unexpected row', r); continue
    got = (c['FOLDER'], c['DURATION'], c['DATE'], c['TIME'], c['HOUR'], c['DATE-12'], c['TIME-12'], c['HOUR-12'], c['NOTES'])
    if got != w: fail('meta row', name, got)
    if c['INDIR'] != inp: fail('INDIR', c['INDIR'])
    if (c['LATITUDE'], c['LONGITUDE']) != ('-33.8651', '151.2093'): fail('position', name, c['LATITUDE'], c['LONGITUDE'])
    if c['INPATHMD5'] != b64md5(('*' + path_of(name)).encode()): fail('INPATHMD5', name)
    if c['FILES'] != '1': fail('FILES', c['FILES'])

raw = gzip.open(out + '/db-batch.qdb').read()
text, check = raw[:-46], raw[-46:].decode()
lines = text.split(b'\r\n')
if lines[-1] != b'': fail('last table line has no line end')
lines = lines[:-1]
if check != '!!' + base64.b64encode(hashlib.sha256(seed.encode() + text).digest()).decode(): fail('checksum', check)
heads = [b'QbDbB1', b'F=FILEID,"Fingerprint"', b'F%INTEGER,TEXT', b'N=NOTEID,NOTEMD5,NOTE', b'N%INTEGER,TEXT,TEXT',
         b'B=', b'B%', b'P=PROFILEID,PROFILEMD5,', b'P%INTEGER,TEXT,', b'R=PATHID,PATHMD5,', b'R%INTEGER,TEXT,',
         b'A=', b'A%', b'C=', b'C%', b'M=ORGID,PATHMD5,', b'M%TEXT,TEXT,']
for i, h in enumerate(heads):
    if not lines[i].startswith(h) or (i < 5 and lines[i] != h): fail('definition line', i, lines[i][:40])
rows = [l.decode() for l in lines[17:]]
count = lambda p: sum(1 for l in rows if l.startswith(p))
if count('B:') != 1: fail('B rows', count('B:'))
if count('N:') != 2: fail('N rows', [l for l in rows if l.startswith('N:')])
if count('R:') != 2: fail('R rows', count('R:'))
if count('A:') + count('C:') + count('M:') != 0: fail('A/C/M rows')
if rows[0][:2] not in ('N:', 'B:'): fail('first row', rows[0][:20])
fp = sorted(l.split(',')[1] for l in rows if l.startswith('F:'))
if fp != sorted(b64md5(data_chunk(path_of(n))) for n in files): fail('fingerprints', fp)
for name in files:
    r = [l for l in rows if l.startswith('R:') and (',' + path_of(name) + ',') in l]
    if len(r) != 1: fail('R row of', name)
    elif r[0].split(',')[1] != b64md5(('*' + path_of(name)).encode()): fail('PATHMD5', name)
print('DONE')
)PY";

std::vector<std::string> LogLines(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < text.size(); start = end + 2) {
    end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(EndToEnd, BatchOverGeneratedRecordings) {
  const std::string root = MakeTempFolder("e2e");
  const std::string in = root + "/in", out = root + "/out";
  std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
  set.resize(2);
  set[0].path = "SITE1_20190530_213015.wav";
  set[1].path = "sub/SITE1_20190530_214502.wav";
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(in, set, nullptr, &error)) << error;
  // A WAV without its data chunk, and a file no reader takes.
  WriteTextFile(in + "/broken.wav", std::string("RIFF\x0c\0\0\0WAVEjunk\0\0\0\0", 20));
  WriteTextFile(in + "/notes.txt", "field notes");
  WriteTextFile(root + "/s.ini",
                "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in + "\n[output]\ndirectory=" + out + "\n");

  const ProgramResult r =
      RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The refused input's reason, from its reader; nothing else.
  EXPECT_EQ(r.err, in + "/broken.wav: No data chunk with samples found\n");

  const std::vector<std::string> log = LogLines(ReadTextFile(out + "/log.txt"));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].rfind("NOCTIVAGRANT 5.1.9g ", 0), 0u) << log[0];
  // Walked in byte order: "S" before "b" before "s".
  EXPECT_EQ(log[1], "INPUT " + in + "/SITE1_20190530_213015.wav 250000x1");
  EXPECT_EQ(log[2].rfind("INPUT " + in + "/broken.wav ", 0), 0u) << log[2];
  EXPECT_EQ(log[2].substr(log[2].size() - 6), " ERROR") << log[2];
  EXPECT_EQ(log[3], "INPUT " + in + "/sub/SITE1_20190530_214502.wav 384000x1");

  const ProgramResult check = RunProgram("python3", {"-c", kCheck, out, in, "Noctivagrant batch database v1.0"});
  EXPECT_EQ(check.out, "DONE\n") << check.err;
  EXPECT_EQ(ReadTextFile(out + "/settings.ini"), ReadTextFile(root + "/s.ini"));
  // Without noise analysis there are no noise tables.
  struct stat st;
  EXPECT_NE(stat((out + "/noise.csv").c_str(), &st), 0);
  EXPECT_NE(stat((out + "/noisebyfile.csv").c_str(), &st), 0);
  RemoveTree(root);
}

TEST(EndToEnd, OneWorkerAndManyGiveTheSameRows) {
  const std::string root = MakeTempFolder("e2e-threads");
  const std::string in = root + "/in";
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(in, fixtures::ExampleSet(), nullptr, &error)) << error;
  std::vector<std::vector<std::string>> results;
  for (int threads : {1, 4}) {
    const std::string out = root + "/out" + std::to_string(threads);
    WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=" + std::to_string(threads) + "\n[input]\ndirectory=" +
                                       in + "\n[output]\ndirectory=" + out + "\n[noise]\nenabled=1\nA_Weighted=1\n");
    const ProgramResult r =
        RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The rows of every table, sorted; the batch row carries the time of the run.
    const ProgramResult rows =
        RunProgram("sh", {"-c", "cd '" + out +
                                    "' && { gzip -dc db-batch.qdb | head -c -46 | grep -v '^B:'; "
                                    "cat meta.csv noisebyfile.csv noise.csv; tail -n +2 log.txt; } | sort"});
    ASSERT_EQ(rows.status, 0);
    results.push_back(LogLines(rows.out));
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_GT(results[0].size(), 30u);
  RemoveTree(root);
}

// Every output of a batch over WAV, QBC and zero-crossing inputs, digested apart from
// what names the run itself: the temp folder's path (and the path digests made from
// it), the batch row with its time and the checksum over it, the log's header line.
const char *const kOutputDigest = R"PY(
import base64, csv, gzip, hashlib, os, sys
root = sys.argv[1]
def b64md5(b): return base64.b64encode(hashlib.md5(b).digest()).decode()
tokens = {}
for top in ('in', 'out'):
    for d, _, names in os.walk(root + '/' + top):
        for n in names: tokens[b64md5(('*' + d + '/' + n).encode())] = '<path digest>'
def clean(text):
    for t, r in tokens.items(): text = text.replace(t, r)
    return text.replace(root, '<root>')
whole = hashlib.sha256()
out = root + '/out'
files = sorted(os.path.relpath(d + '/' + n, out) for d, _, names in os.walk(out) for n in names)
for name in files:
    b = open(out + '/' + name, 'rb').read()
    if name == 'settings.ini': continue
    if name == 'log.txt': b = clean(b.decode().split('\r\n', 1)[1]).encode()
    elif name.endswith('.csv'): b = clean(b.decode()).encode()
    elif name.endswith('.qdb'):
        lines = [l for l in gzip.decompress(b).decode().split('\r\n') if not l.startswith(('B:', '!!'))]
        # Path ids come from the paths' digests too: each becomes its path.
        names, rows, ids = {}, [], {}
        for l in lines:
            if l[1:2] == '=': names[l[0]] = next(csv.reader([l[2:]]))
            if l[1:2] == ':': rows.append((l[0], next(csv.reader([l[2:]]))))
        for t, f in rows:
            if t == 'R': ids[f[names['R'].index('PATHID')]] = '<id of ' + clean(f[names['R'].index('Path')]) + '>'
        kept = [clean(l) for l in lines if l[1:2] != ':']
        for t, f in rows:
            f = [ids.get(v, v) if 'PATHID' in n or n == 'FILEID' else v for n, v in zip(names[t], f)]
            kept.append(t + ':' + clean(','.join(f)))
        b = '\r\n'.join(kept).encode()
    h = hashlib.sha256(b).hexdigest()
    print(name, h[:16])
    whole.update((name + ' ' + h + '\n').encode())
print('ALL', whole.hexdigest())
)PY";

// The outputs of a mixed batch stay what they were before the per-file work was cut
// (a segment's first rows normalised on demand, rows built without column lists, the
// zero-crossing window written in one pass): its digest was taken then. Two WAV
// recordings (mono and stereo), a QBC recording and a zero-crossing file, one worker,
// so that every input after the first meets the objects the one before it used.
TEST(EndToEnd, MixedBatchOutputsKeepTheirDigest) {
  const std::string root = MakeTempFolder("digest");
  const std::string in = root + "/in", out = root + "/out";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  using fixtures::CallTrain;
  using fixtures::RenderChannel;
  using fixtures::SweepCall;
  std::string error;
  const auto mono = RenderChannel(384000, 0.6, CallTrain(0.05, 0.1, 5, SweepCall()), 30, 61);
  ASSERT_TRUE(fixtures::WriteWav16(in + "/SITE_20190601_200000.wav", 384000, 1, mono, "", &error)) << error;
  const auto left = RenderChannel(250000, 0.5, CallTrain(0.03, 0.08, 6, SweepCall()), 30, 62);
  const auto right = RenderChannel(250000, 0.5, {}, 30, 63);
  ASSERT_TRUE(fixtures::WriteWav16(in + "/SITE_20190601_200001.wav", 250000, 2, fixtures::Interleave(left, right),
                                   "GUANO|Version:1.0\nNote:stereo\n", &error))
      << error;
  fixtures::QbcParts q;
  q.sampleRate = 256000;
  q.frames = fixtures::QbcFramesFromSamples(RenderChannel(256000, 0.5, CallTrain(0.04, 0.1, 4, SweepCall()), 30, 64));
  fixtures::WriteBytes(in + "/SITE_20190601_200002.qbc", fixtures::BuildQbc(q));
  std::vector<double> crossings;
  SweepCall zcCall;
  for (const SweepCall &c : CallTrain(0.05, 0.1, 4, zcCall)) {
    const auto z = fixtures::AnalyticZeroCrossings(c);
    crossings.insert(crossings.end(), z.begin(), z.end());
  }
  fixtures::WriteBytes(in + "/" + fixtures::ZcDatedName(2019, 6, 1, 20, 0, 3, true),
                       fixtures::ZcFileOfCrossings(crossings));
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in +
                                     "\n[input/zc]\nenable=1\n[output]\ndirectory=" + out +
                                     "\nnoise=2\n[output/wav]\nenable0=1\n[output/zc]\nenable=1\n");
  const ProgramResult r =
      RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const ProgramResult digest = RunProgram("python3", {"-c", kOutputDigest, root});
  ASSERT_EQ(digest.status, 0) << digest.err;
  // Detections of every input, each as a WAV and a zero-crossing file.
  EXPECT_GE(std::count(digest.out.begin(), digest.out.end(), '#'), 4) << digest.out;
  EXPECT_NE(digest.out.find("\nALL b145d3c4d7f465846ab9709953736b59e68d95df34d18b48e63edbd6cb29a27b\n"),
            std::string::npos)
      << digest.out;
  RemoveTree(root);
}

// Every regular file below folder, as paths relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string &folder) {
  const ProgramResult r = RunProgram("sh", {"-c", "cd '" + folder + "' && find . -type f | LC_ALL=C sort"});
  std::vector<std::string> files;
  for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    files.push_back(r.out.substr(start, end - start));
  }
  return files;
}

// A detection's WAV or zero-crossing file, not one of the batch's own tables (which
// number their rows per batch).
bool IsDetectionFile(const std::string &f) {
  const size_t dot = f.rfind('.');
  return dot != std::string::npos && (f.compare(dot, std::string::npos, ".wav") == 0 || f.back() == '#');
}

// A worker hands its reader buffers and transforms from one input to the next. Each
// input must still give the files it gives when it is a batch's only input: two
// zero-crossing files around a WAV, then a QBC and a stereo WAV, with a longer file
// before a shorter one of each kind, so that anything kept from the one before shows.
TEST(EndToEnd, EachInputGivesTheFilesItGivesAlone) {
  const std::string root = MakeTempFolder("reuse");
  const std::string kept = root + "/kept", in = root + "/in", out = root + "/out";
  ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
  using fixtures::CallTrain;
  using fixtures::RenderChannel;
  using fixtures::SweepCall;
  std::string error;
  std::vector<std::string> names;
  auto zc = [&](int second, int calls) {
    std::vector<double> crossings;
    SweepCall call;
    for (const SweepCall &c : CallTrain(0.05, 0.1, calls, call)) {
      const auto z = fixtures::AnalyticZeroCrossings(c);
      crossings.insert(crossings.end(), z.begin(), z.end());
    }
    names.push_back(fixtures::ZcDatedName(2019, 6, 1, 20, 0, second, true));
    fixtures::WriteBytes(kept + "/" + names.back(), fixtures::ZcFileOfCrossings(crossings));
  };
  auto wav = [&](int second, int rate, double seconds, int calls, int channels) {
    names.push_back("SITE_20190601_20000" + std::to_string(second) + ".wav");
    auto samples = RenderChannel(rate, seconds, CallTrain(0.03, 0.08, calls, SweepCall()), 30, 70 + second);
    if (channels == 2) samples = fixtures::Interleave(samples, RenderChannel(rate, seconds, {}, 30, 80 + second));
    ASSERT_TRUE(fixtures::WriteWav16(kept + "/" + names.back(), rate, channels, samples, "", &error)) << error;
  };
  zc(0, 5);
  wav(1, 384000, 0.7, 6, 1);
  zc(2, 2);
  fixtures::QbcParts q;
  q.sampleRate = 256000;
  q.frames = fixtures::QbcFramesFromSamples(RenderChannel(256000, 0.4, CallTrain(0.04, 0.1, 3, SweepCall()), 30, 90));
  names.push_back("SITE_20190601_200003.qbc");
  fixtures::WriteBytes(kept + "/" + names.back(), fixtures::BuildQbc(q));
  wav(4, 250000, 0.4, 3, 2);
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in +
                                     "\n[input/zc]\nenable=1\n[output]\ndirectory=" + out +
                                     "\nnoise=2\n[output/wav]\nenable0=1\n[output/zc]\nenable=1\n");
  // The same input and output folders for every run: their names are in the files.
  auto run = [&](const std::vector<std::string> &inputs, const std::string &keptAs) {
    RemoveTree(in);
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    for (const std::string &n : inputs) ASSERT_EQ(link((kept + "/" + n).c_str(), (in + "/" + n).c_str()), 0);
    const ProgramResult r =
        RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(rename(out.c_str(), keptAs.c_str()), 0);
  };
  run(names, root + "/all");
  std::map<std::string, std::string> alone;  // output file -> the folder it was made in
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string folder = root + "/alone" + std::to_string(i);
    run({names[i]}, folder);
    for (const std::string &f : FilesBelow(folder)) {
      if (IsDetectionFile(f)) alone[f] = folder;
    }
  }
  size_t compared = 0, wavFiles = 0, zcFiles = 0;
  for (const std::string &f : FilesBelow(root + "/all")) {
    if (!IsDetectionFile(f)) continue;
    auto it = alone.find(f);
    if (it == alone.end()) {
      ADD_FAILURE() << f << " is made only in the batch of all inputs";
      continue;
    }
    EXPECT_TRUE(ReadTextFile(root + "/all/" + f) == ReadTextFile(it->second + "/" + f)) << f << " differs";
    alone.erase(it);
    ++compared;
    if (f.back() == 'v') ++wavFiles;
    if (f.back() == '#') ++zcFiles;
  }
  for (const auto &left : alone) ADD_FAILURE() << left.first << " is missing from the batch of all inputs";
  // Detections of every input, as WAV files and as zero-crossing files.
  EXPECT_GE(wavFiles, names.size()) << compared;
  EXPECT_GE(zcFiles, names.size()) << compared;
  RemoveTree(root);
}

// Audible mode with the default noise rule ("/output/noise" 2, "/analysis/mincalls" 2):
// four sox tones are four syllables and their recording is kept, noise alone goes into
// NOISE/, and a "mincalls" above the syllables sends the tones there too.
TEST(EndToEnd, AudibleTonesAreKeptUnderTheDefaultNoiseRule) {
  const std::string root = MakeTempFolder("audible");
  const std::string in = root + "/in";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  const ProgramResult tones = RunProgram("sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", in + "/tones.wav", "synth",
                                                 "0.15", "sine", "2500", "pad", "0.2", "0.2", "repeat", "3"});
  ASSERT_EQ(tones.status, 0) << tones.err;
  const ProgramResult quiet = RunProgram("sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", in + "/quiet.wav", "synth",
                                                 "2.2", "whitenoise", "vol", "0.01"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  const struct {
    const char *extra;
    const char *tonesLine, *quietLine;
  } runs[] = {
      {"", "OK         : ", "NOISE(KEEP): "},
      {"[analysis]\nmincalls=5\n", "NOISE(KEEP): ", "NOISE(KEEP): "},
  };
  for (const auto &k : runs) {
    const std::string out = root + "/out" + std::to_string(&k - runs);
    WriteTextFile(root + "/s.ini", "[global]\nmode=1\nthreads=1\n[input]\ndirectory=" + in +
                                       "\n[output]\ndirectory=" + out + "\n[output/wav]\nenable1=1\n" + k.extra);
    const ProgramResult r =
        RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = ReadTextFile(out + "/log.txt");
    EXPECT_NE(log.find(k.tonesLine + out + "/tones_00000_000.wav\r\n"), std::string::npos) << k.extra << log;
    EXPECT_NE(log.find(k.quietLine + out + "/quiet_00000_000.wav\r\n"), std::string::npos) << k.extra << log;
  }
  RemoveTree(root);
}

// A file list may name recordings outside the input folder, also through "..": their
// detections still land inside the output folder.
TEST(EndToEnd, FileListEntriesOutsideTheInputFolderWriteInsideTheOutputFolder) {
  const std::string root = MakeTempFolder("e2e-list");
  const std::string in = root + "/data/in", out = root + "/data/out";
  std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
  set.resize(3);
  set[0].path = "data/in/SITE1_20190530_213015.wav";
  set[1].path = "elsewhere/SITE1_20190530_214502.wav";
  set[2].path = "data/other/SITE2_20190531_013344.wav";
  set[2].calls = set[0].calls;
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(root, set, nullptr, &error)) << error;
  WriteTextFile(root + "/list.txt", root + "/" + set[0].path + "\n" + root + "/" + set[1].path + "\n" + in +
                                        "/../other/SITE2_20190531_013344.wav\n");
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + in +
                                     "\n[output]\ndirectory=" + out + "\n[output/wav]\nenable0=1\n");
  const ProgramResult r = RunProgram(NV_BINARY, {"--batch", root + "/s.ini", "--file-list", root + "/list.txt"},
                                     {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::vector<std::string> log = LogLines(ReadTextFile(out + "/log.txt"));
  int written = 0;
  for (const std::string &line : log) {
    if (line.rfind("OK         : ", 0) != 0) continue;
    ++written;
    const std::string path = line.substr(13);
    EXPECT_EQ(path.rfind(out + "/", 0), 0u) << path;
    EXPECT_EQ(path.find("/../"), std::string::npos) << path;
  }
  EXPECT_GE(written, 3) << ReadTextFile(out + "/log.txt");
  // Nothing but the inputs, the list and the settings outside the output folder.
  std::vector<std::string> outside;
  for (const std::string &f : FilesBelow(root)) {
    if (f.rfind("./data/out/", 0) != 0 && f.rfind("./home/", 0) != 0) outside.push_back(f);
  }
  EXPECT_EQ(outside,
            (std::vector<std::string>{"./data/in/SITE1_20190530_213015.wav", "./data/other/SITE2_20190531_013344.wav",
                                      "./elsewhere/SITE1_20190530_214502.wav", "./list.txt", "./s.ini"}));
  RemoveTree(root);
}

// A recording whose name carries no time is dated by its GUANO "Timestamp" alone; its
// noise levels still reach the period table.
TEST(EndToEnd, RecordingDatedOnlyByItsMetadataHasNoisePeriods) {
  const std::string root = MakeTempFolder("e2e-noise");
  const std::string in = root + "/in", out = root + "/out";
  std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
  set.resize(1);
  set[0].path = "pond.wav";
  set[0].timestamp = "2019-05-30T21:30:15+10:00";
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(in, set, nullptr, &error)) << error;
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in + "\n[output]\ndirectory=" +
                                     out + "\n[noise]\nenabled=1\nperiod=60\nA_Weighted=1\n");
  const ProgramResult r =
      RunProgram(NV_BINARY, {"--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const ProgramResult rows =
      RunProgram("python3", {"-c",
                             "import csv,sys\n"
                             "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                             "print(len(rows) - 1, *[(r[2], r[3], float(r[4]) > 1) for r in rows[1:]])\n",
                             out + "/noise.csv"});
  EXPECT_EQ(rows.out, "1 ('2019-05-30', '21:00:00', True)\n") << rows.err << ReadTextFile(out + "/noise.csv");
  RemoveTree(root);
}

// A damaged file whose foreign RIFF forms once sent the reader round in circles: it is
// one error of the log, and the good recording beside it is still detected.
TEST(EndToEnd, FileThatOnceHungTheReaderIsAnErrorAndTheBatchGoesOn) {
  const std::string root = MakeTempFolder("e2e-hang");
  const std::string in = root + "/in", out = root + "/out";
  std::vector<fixtures::ExampleFile> set = fixtures::ExampleSet();
  set.resize(1);
  set[0].path = "SITE1_20190530_213015.wav";
  std::string error;
  ASSERT_TRUE(fixtures::WriteExampleFolder(in, set, nullptr, &error)) << error;
  WriteTextFile(in + "/h_20240601_220000.wav",
                std::string("RIFF\xf8\xff\xff\xff\0\0\0\0RIFF\0\0\0\x80\0\0\0\x02\0\0", 26));
  WriteTextFile(root + "/s.ini", "[global]\nmode=0\nthreads=2\n[input]\ndirectory=" + in +
                                     "\n[output]\ndirectory=" + out + "\n[output/wav]\nenable0=1\n");
  // Bounded, so that a regression fails here instead of stalling the suite.
  const ProgramResult r =
      RunProgram("timeout", {"60", NV_BINARY, "--batch", root + "/s.ini"}, {{"HOME", root + "/home"}, {"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> log = LogLines(ReadTextFile(out + "/log.txt"));
  int detections = 0;
  bool damagedIsError = false;
  for (const std::string &line : log) {
    if (line.rfind("OK         : " + out + "/", 0) == 0) ++detections;
    if (line.rfind("INPUT " + in + "/h_20240601_220000.wav ", 0) == 0)
      damagedIsError = line.size() >= 6 && line.substr(line.size() - 6) == " ERROR";
  }
  EXPECT_TRUE(damagedIsError) << ReadTextFile(out + "/log.txt");
  EXPECT_GE(detections, 1) << ReadTextFile(out + "/log.txt");
  RemoveTree(root);
}

}  // namespace end_to_end_test
