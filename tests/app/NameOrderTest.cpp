// Recordings whose detections get one name: the earlier recording in input order keeps
// the plain name and the later ones step aside in order ("_dupA", "_dupB"), whatever
// the number of workers and however they are timed, so that a rerun or a second night
// finds the same audio under the same name.

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures/BatSignals.h"
#include "fixtures/RiffFixtures.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace name_order_test {

NV_THREADED_SUITE(NameOrder)

constexpr int kRecordings = 8;
// 100 frames of 256 samples a second: a segment of "[output] max=1" is exactly 1 s, so
// recordings named 1 s apart give their segments each other's names.
constexpr int kRate = 25600;
constexpr int kSamples = kRate * 5 / 2;  // 2.5 s: segments at 0, 1 and 2 s

// Sample i of recording k says where it came from: k, its second, and a ramp.
int16_t SampleOf(int k, int i) { return static_cast<int16_t>(k * 1000 + (i / kRate) * 100 + i % 50); }

// The recording and the second a written WAV file's first sample names (-1, -1 when
// the file holds no samples).
std::pair<int, int> SourceOf(const std::string &bytes) {
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = static_cast<uint8_t>(bytes[at + 4]) | static_cast<uint8_t>(bytes[at + 5]) << 8 |
                          static_cast<uint8_t>(bytes[at + 6]) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 7])) << 24;
    if (bytes.compare(at, 4, "data") == 0 && size >= 2 && at + 10 <= bytes.size()) {
      const int v =
          static_cast<int16_t>(static_cast<uint8_t>(bytes[at + 8]) | static_cast<uint8_t>(bytes[at + 9]) << 8);
      return {v / 1000, v % 1000 / 100};
    }
    at += 8 + size + (size & 1);
  }
  return {-1, -1};
}

// The WAV files of a folder, by name, with the recording and second they hold.
std::map<std::string, std::pair<int, int>> Outputs(const std::string &folder) {
  std::map<std::string, std::pair<int, int>> found;
  for (const std::string &name : FolderEntries(folder)) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0)
      found[name] = SourceOf(ReadTextFile(folder + "/" + name));
  }
  return found;
}

std::string Name(int second, const char *dup) {
  char text[64];
  snprintf(text, sizeof text, "X_20240601_2200%02d_000%s.wav", second, dup);
  return text;
}

TEST(NameOrder, SharedNamesGoToRecordingsInInputOrderAtAnyWorkerCount) {
  BatchFolders env("name-order");
  for (int k = 0; k < kRecordings; ++k) {
    fixtures::WavParts w;
    w.sampleRate = kRate;
    w.samples.resize(kSamples);
    for (int i = 0; i < kSamples; ++i) w.samples[static_cast<size_t>(i)] = SampleOf(k, i);
    const fixtures::Bytes bytes = fixtures::BuildWav(w);
    char name[64];
    snprintf(name, sizeof name, "/X_20240601_2200%02d.wav", k);
    WriteTextFile(env.in + name, std::string(bytes.begin(), bytes.end()));
  }

  // Second m of the night is second m - k of recording k: its plain name goes to the
  // earliest such recording, then "_dupA" and "_dupB" to the next ones.
  std::map<std::string, std::pair<int, int>> expected;
  for (int m = 0; m < kRecordings + 2; ++m) {
    const char *dups[] = {"", "_dupA", "_dupB"};
    int next = 0;
    for (int k = std::max(0, m - 2); k <= std::min(m, kRecordings - 1); ++k)
      expected[Name(m, dups[next++])] = {k, m - k};
  }
  ASSERT_EQ(expected.size(), static_cast<size_t>(kRecordings * 3));

  for (int threads : {1, 2, 8}) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::to_string(threads) + " workers, run " + std::to_string(run + 1));
      const std::string out = env.root + "/out" + std::to_string(threads) + "_" + std::to_string(run);
      WriteTextFile(env.root + "/s.ini", "[global]\nmode=0\nthreads=" + std::to_string(threads) +
                                             "\n[input]\ndirectory=" + env.in +
                                             "\n[input/wav]\nte=1\n[output]\n"
                                             "directory=" +
                                             out + "\nmax=1\nnoise=0\n[output/wav]\nenable0=1\n");
      const ProgramResult r =
          RunProgram(NV_BINARY, {"--batch", env.root + "/s.ini"}, {{"HOME", env.home}, {"TZ", "UTC"}});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Outputs(out), expected);
      // log.txt names each file as written, and each shared name once as a duplicate.
      const std::string log = ReadTextFile(out + "/log.txt");
      for (const auto &file : expected) {
        EXPECT_NE(log.find("OK         : " + out + "/" + file.first + "\r\n"), std::string::npos) << file.first;
      }
      RemoveTree(out);
    }
  }
}

// The same in cluster mode 1, where each worker takes a fixed slice of the inputs: bat
// call trains that run through each recording, cut into segments of 1 s from the first
// call on. A file is known by its first frame, which only one place of one recording holds.
TEST(NameOrder, SlicesOfClusterModeKeepTheInputOrder) {
  constexpr int kBatRate = 384000, kFrame = 256, kSliced = 5;
  BatchFolders env("name-order-slices");
  std::map<std::string, std::pair<int, int>> frameAt;  // first frame's bytes -> recording, frame
  for (int k = 0; k < kSliced; ++k) {
    fixtures::SweepCall shape;
    shape.f0 = 60000;
    shape.f1 = 45000;
    shape.duration = 0.006;
    fixtures::WavParts w;
    w.sampleRate = kBatRate;
    w.samples = fixtures::RenderChannel(kBatRate, 1.6, fixtures::CallTrain(0.05, 0.02, 75, shape), 30,
                                        static_cast<uint64_t>(101 + k));
    for (size_t f = 0; (f + 1) * kFrame <= w.samples.size(); ++f) {
      const char *at = reinterpret_cast<const char *>(w.samples.data() + f * kFrame);
      frameAt[std::string(at, at + 2 * kFrame)] = {k, static_cast<int>(f)};
    }
    const fixtures::Bytes bytes = fixtures::BuildWav(w);
    char name[64];
    snprintf(name, sizeof name, "/X_20240601_2200%02d.wav", k);
    WriteTextFile(env.in + name, std::string(bytes.begin(), bytes.end()));
  }
  // Each file's name and the recording and frame its audio starts at.
  auto outputs = [&frameAt](const std::string &folder) {
    std::map<std::string, std::pair<int, int>> found;
    for (const std::string &name : FolderEntries(folder)) {
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".wav") != 0) continue;
      const std::string b = ReadTextFile(folder + "/" + name);
      const size_t data = b.find("data");
      const auto it = data == std::string::npos ? frameAt.end() : frameAt.find(b.substr(data + 8, 2 * kFrame));
      found[name] = it == frameAt.end() ? std::make_pair(-1, -1) : it->second;
    }
    return found;
  };
  std::map<std::string, std::pair<int, int>> first;
  for (int threads : {1, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    const std::string out = env.root + "/out" + std::to_string(threads);
    RemoveTree(out);
    WriteTextFile(env.root + "/s.ini", "[global]\nmode=0\nthreads=" + std::to_string(threads) +
                                           "\n[input]\ndirectory=" + env.in + "\n[output]\ndirectory=" + out +
                                           "\nmax=1\nnoise=0\n[output/wav]\nenable0=1\n[analysis]\nmaxgap0=60\n"
                                           "[cluster]\nmode=1\n");
    const ProgramResult r =
        RunProgram(NV_BINARY, {"--batch", env.root + "/s.ini"}, {{"HOME", env.home}, {"TZ", "UTC"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto found = outputs(out);
    if (first.empty()) {
      first = found;
      // Shared names, each going first to the earlier recording.
      int shared = 0;
      for (const auto &f : found) {
        ASSERT_GE(f.second.first, 0) << f.first << " holds no recording's audio";
        const size_t dup = f.first.find("_dupA");
        if (dup == std::string::npos) continue;
        ++shared;
        const std::string plain = f.first.substr(0, dup) + ".wav";
        ASSERT_EQ(found.count(plain), 1u) << plain;
        EXPECT_LT(found.at(plain).first, f.second.first) << plain;
      }
      EXPECT_GE(shared, kSliced - 1);
    } else {
      EXPECT_EQ(found, first);
    }
  }
}

}  // namespace name_order_test
