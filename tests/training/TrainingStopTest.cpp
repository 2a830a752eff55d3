// A signal during the classifier training: a builder asked to stop writes no member and
// says which, and the member an earlier training wrote stays under its own name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "tests/batch/BatchTestSupport.h"
#include "training/AutoIdCallsBuilder.h"
#include "training/AutoIdPassBuilder.h"

using batchtest::BatchFolder;

namespace training_stop_test {

NV_THREADED_SUITE(TrainingStop)

// How many times the builders asked, and from which ask on they are told to stop
// (-1: never).
std::atomic<int> g_asks{0};
std::atomic<int> g_stopFrom{-1};
bool StopWhenTold() {
  const int ask = g_asks.fetch_add(1);
  return g_stopFrom.load() >= 0 && ask >= g_stopFrom.load();
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct Outcome {
  bool ok = false;
  std::string error;
};

TEST(TrainingStop, StoppedBuilderWritesNoMemberAndKeepsTheEarlierOne) {
  // Two classes, a call cluster each, rows of zero-crossing files that are not there
  // (their templates are the starting bumps).
  const std::string table =
      "FOLDER,IN FILE,OFFSET,DURATION,TOP1MATCH,Fmin,Fmax,Fmean,MANUAL ID\n"
      "A,a.zc,0.1,0.003,A.0,39000,59000,49000,\n"
      "A,a.zc,0.2,0.005,A.0,41000,61000,51000,\n"
      "B,b.zc,0.1,0.004,B.1,20000,30000,25000,\n"
      "B,b.zc,0.3,0.004,B.1,21000,31000,26000,\n";
  const struct {
    const char *member;
    std::function<Outcome(const TrainingSettings &)> build;
  } builders[] = {
      {"calls.dat",
       [](const TrainingSettings &s) {
         const AutoIdCallsBuilder b(s);
         return Outcome{b.IsOk(), std::string(b.GetError().utf8_str())};
       }},
      {"pass.dat",
       [](const TrainingSettings &s) {
         const AutoIdPassBuilder b(s);
         return Outcome{b.IsOk(), std::string(b.GetError().utf8_str())};
       }},
  };
  // At once, and (for the calls member) once its second pass is under way.
  for (const auto &builder : builders) {
    for (int stopFrom : {-1, 0, 2}) {
      SCOPED_TRACE(std::string(builder.member) + " stopped from ask " + std::to_string(stopFrom));
      BatchFolder folder;
      WriteTextFile(folder.out + "/cluster.csv", table);
      const std::string member = folder.out + "/" + builder.member;
      WriteTextFile(member, "earlier");
      TrainingSettings s;
      s.outputDirectory = folder.out;
      s.inputDirectory = folder.in;
      s.classes = {"A", "B"};
      s.out = std::tmpfile();
      s.stopped = StopWhenTold;
      g_asks = 0;
      g_stopFrom = stopFrom;
      const Outcome o = builder.build(s);
      std::fclose(s.out);
      const int asks = g_asks.load();
      if (stopFrom < 0 || asks <= stopFrom) {
        // Never told to stop (or done before the ask that would have): a whole member.
        EXPECT_TRUE(o.ok) << o.error;
        EXPECT_NE(ReadTextFile(member), "earlier");
        EXPECT_GT(asks, 0) << "the builder never asked whether to stop";
      } else {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error,
                  "The classifier training was interrupted: " + std::string(builder.member) + " was not written");
        EXPECT_EQ(ReadTextFile(member), "earlier");
        EXPECT_FALSE(Exists(member + ".bak1"));
      }
      EXPECT_FALSE(Exists(member + ".part"));
    }
  }
  g_stopFrom = -1;
}

}  // namespace training_stop_test
