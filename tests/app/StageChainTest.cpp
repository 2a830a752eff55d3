// The program's chain of stages, checked over its own table: every pass gives a stage
// its turn after the stages it reads (and tears it down before them), the copy of the
// table in ARCHITECTURE.md is the table, and the batch-wide files the stages register are
// the ones the runner keeps and moves aside.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/BatchRunner.h"
#include "app/ProgramWorkerParts.h"

namespace stage_chain_test {

const char *const kPassNames[] = {"begin", "frame", "end", "finish", "teardown"};
int StageTurns::*const kPasses[] = {&StageTurns::begin, &StageTurns::frame, &StageTurns::end, &StageTurns::finish,
                                    &StageTurns::teardown};

// Where a stage goes in a pass: lower turns first, equal turns in chain order.
std::pair<int, int> Place(int stage, int StageTurns::*pass) { return {ProgramStageProfile(stage).turns.*pass, stage}; }

// What a stage reads lives as long as it does: it goes first in every pass and is torn
// down last. What a stage takes of the files another kept goes first in every pass,
// teardown included, where the last files are kept.
TEST(StageChain, EveryPassPutsAStageAfterWhatItReads) {
  int reads = 0;
  for (int stage = 0; stage < ProgramStageCount(); ++stage) {
    const char *name = ProgramStageName(stage);
    const StageProfile &profile = ProgramStageProfile(stage);
    std::vector<std::pair<const char *, bool>> sources;  // name, whether it must outlive the stage
    for (const char *read : profile.reads)
      if (read) sources.emplace_back(read, true);
    for (const char *kept : profile.keptFilesOf)
      if (kept) sources.emplace_back(kept, false);
    for (const auto &[read, outlives] : sources) {
      const int source = ProgramStagePosition(read);
      ASSERT_GE(source, 0) << name << " reads " << read << ", which is no stage";
      ASSERT_NE(source, stage) << name << " reads itself";
      ++reads;
      for (int p = 0; p < 5; ++p) {
        const std::pair<int, int> reader = Place(stage, kPasses[p]), written = Place(source, kPasses[p]);
        if (reader.first == StageTurns::kNone || written.first == StageTurns::kNone) continue;
        if (kPasses[p] == &StageTurns::teardown && outlives) {
          EXPECT_LT(reader, written) << name << " is torn down after " << read << ", which it reads";
        } else {
          EXPECT_LT(written, reader) << kPassNames[p] << ": " << name << " goes before " << read << ", which it reads";
        }
      }
    }
  }
  EXPECT_GE(reads, 8);
}

// The table's turn of a pass as ARCHITECTURE.md writes it ("A+1": after the segment ends).
std::string TurnText(int turn) {
  if (turn < StageTurns::kAfterSegmentEnds) return std::to_string(turn);
  const int after = turn - StageTurns::kAfterSegmentEnds;
  return after == 0 ? "A" : "A+" + std::to_string(after);
}

std::string ReadSource(const std::string &path) {
  std::ifstream f(std::string(NV_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

std::string Trimmed(std::string text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// One line of the table as ARCHITECTURE.md writes it, made from the program's table.
struct DocumentedLine {
  std::string name, className;
  std::map<std::string, std::string> turns;
  std::set<std::string> clauses;  // "reads a b", "files x y", "decides segments", ...
};

DocumentedLine Parse(const std::string &line) {
  DocumentedLine d;
  std::istringstream words(line);
  words >> d.name >> d.className;
  std::string word;
  std::streampos rest = words.tellg();
  while (words >> word) {
    bool isPass = false;
    for (const char *pass : kPassNames) isPass = isPass || word == pass;
    if (!isPass) break;
    words >> d.turns[word];
    rest = words.tellg();
  }
  std::string clauses = rest == std::streampos(-1) ? std::string() : line.substr(static_cast<size_t>(rest));
  for (size_t start = 0; start <= clauses.size();) {
    const size_t end = std::min(clauses.find(';', start), clauses.size());
    const std::string clause = Trimmed(clauses.substr(start, end - start));
    if (!clause.empty()) d.clauses.insert(clause);
    start = end + 1;
  }
  return d;
}

std::set<std::string> ClausesOf(const StageProfile &p) {
  std::set<std::string> clauses;
  std::string reads, kept, files;
  for (const char *read : p.reads)
    if (read) reads += std::string(reads.empty() ? "" : " ") + read;
  for (const char *of : p.keptFilesOf)
    if (of) kept += std::string(kept.empty() ? "" : " ") + of;
  if (!kept.empty()) clauses.insert("kept files of " + kept);
  for (const StageFile &file : p.files)
    if (file.name) files += std::string(files.empty() ? "" : " ") + file.name;
  if (!reads.empty()) clauses.insert("reads " + reads);
  if (!files.empty()) clauses.insert("files " + files);
  if (p.decidesSegments) clauses.insert("decides segments");
  if (p.writesSegmentFiles) clauses.insert("writes segment files");
  if (p.keepsZeroCrossingInputWhole) clauses.insert("zc input whole");
  return clauses;
}

TEST(StageChain, ArchitectureTableIsTheChain) {
  const std::string architecture = ReadSource("ARCHITECTURE.md");
  const size_t intro = architecture.find("The chain is one table in `app/ProgramWorkerParts.cpp`");
  ASSERT_NE(intro, std::string::npos);
  const size_t open = architecture.find("```\n", intro);
  const size_t close = architecture.find("```", open + 4);
  ASSERT_NE(close, std::string::npos);
  std::vector<std::string> lines;
  std::istringstream block(architecture.substr(open + 4, close - open - 4));
  for (std::string line; std::getline(block, line);)
    if (!Trimmed(line).empty()) lines.push_back(line);
  ASSERT_EQ(static_cast<int>(lines.size()), ProgramStageCount());

  const std::string parts = ReadSource("app/ProgramWorkerParts.cpp");
  for (int stage = 0; stage < ProgramStageCount(); ++stage) {
    const DocumentedLine d = Parse(lines[stage]);
    const StageProfile &p = ProgramStageProfile(stage);
    EXPECT_EQ(d.name, ProgramStageName(stage)) << lines[stage];
    EXPECT_NE(parts.find("Line<" + d.className + ">(\"" + d.name + "\""), std::string::npos)
        << d.className << " is not the class of " << d.name;
    std::map<std::string, std::string> turns;
    for (int pass = 0; pass < 5; ++pass) {
      const int turn = p.turns.*kPasses[pass];
      if (turn != StageTurns::kNone) turns[kPassNames[pass]] = TurnText(turn);
    }
    EXPECT_EQ(d.turns, turns) << lines[stage];
    EXPECT_EQ(d.clauses, ClausesOf(p)) << lines[stage];
  }
}

// Every batch-wide file is one stage's, and the runner moves the earlier ones aside in
// the order it always did.
TEST(StageChain, StageFilesAreTheRunnersBatchFiles) {
  std::set<std::string> seen;
  for (int stage = 0; stage < ProgramStageCount(); ++stage) {
    for (const StageFile &file : ProgramStageProfile(stage).files) {
      if (!file.name) continue;
      EXPECT_TRUE(seen.insert(file.name).second) << file.name << " registered twice";
    }
  }
  auto names = [](bool clusterPass) {
    std::vector<std::string> out;
    for (const wxString &name : EarlierOutputsToMoveAside(clusterPass)) out.emplace_back(name.utf8_str());
    return out;
  };
  const std::vector<std::string> plain = {"log.txt",     "id.csv",   "idsummary.csv", "noise.csv",
                                          "cluster.csv", "meta.csv", "db-batch.qdb"};
  std::vector<std::string> pass = plain;
  pass.push_back("cluster.nvc");
  EXPECT_EQ(names(false), plain);
  EXPECT_EQ(names(true), pass);
}

}  // namespace stage_chain_test
