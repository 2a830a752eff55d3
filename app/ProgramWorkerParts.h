#pragma once
// The program's chain of outputs and its readers, as a Batch's workers are built from
// them. The chain is one table (ProgramWorkerParts.cpp), a line per stage in chain
// order: the stage's name, its class and its profile. The class owns the stage's rules
// (which inputs it takes, what it begins for them, how it is built from the stages
// before it); the profile says when the stage takes its turn in each of the worker's
// passes and what the worker does for it at a segment end. A new output joins with its
// stage class and one line there.

#include <memory>

#include "batch/WorkerStage.h"

class ProgramClusterPipeline;
class FileBase;
class OutputAnalysis;
class OutputID;
struct BatchContext;
struct BatchSettings;
struct ClassifierInUse;

// What the runner does with a stage's batch-wide file that an earlier batch left in the
// output folder.
enum class EarlierFile { kOverwritten, kMovedAside, kMovedAsideInClusterPasses };

// A batch-wide file of a stage, in the output folder.
struct StageFile {
  const char *name = nullptr;
  EarlierFile earlier = EarlierFile::kOverwritten;
};

// What the worker needs to know of one of the program's stages; fakes of the stages in
// tests take the same. A line of the table names what it sets, for example
// StageProfile().Reads("detector").Begin(4).Frame(StageTurns::kAfterSegmentEnds).End(5).Teardown(0);
// a pass whose turn is not set is one the stage takes no part in. The stages a stage
// reads (their outputs, their decisions, the segment values they set) take their turn
// before it in every pass and are torn down after it, so that what it reads lives as
// long as it does; the stages whose kept files it takes go before it in every pass,
// teardown included, since the last of their files are kept as they are torn down. A
// test holds the turns to both.
struct StageProfile {
  static constexpr int kMaxReads = 4, kMaxFiles = 2;

  StageTurns turns{StageTurns::kNone, StageTurns::kNone, StageTurns::kNone, StageTurns::kNone, StageTurns::kNone};
  bool writesSegmentFiles = false;
  bool keepsZeroCrossingInputWhole = false;
  bool decidesSegments = false;
  const char *reads[kMaxReads] = {};        // names of stages; unused places null
  const char *keptFilesOf[kMaxReads] = {};  // likewise
  // The batch-wide files the stage's output makes (written by the batch or at its end):
  // the runner keeps "--dbout" off them and moves earlier ones aside as each says.
  StageFile files[kMaxFiles] = {};

  constexpr StageProfile Reads(const char *a, const char *b = nullptr, const char *c = nullptr,
                               const char *d = nullptr) const {
    StageProfile p = *this;
    p.reads[0] = a;
    p.reads[1] = b;
    p.reads[2] = c;
    p.reads[3] = d;
    return p;
  }
  constexpr StageProfile TakesKeptFilesOf(const char *a, const char *b = nullptr) const {
    StageProfile p = *this;
    p.keptFilesOf[0] = a;
    p.keptFilesOf[1] = b;
    return p;
  }
  constexpr StageProfile Files(StageFile a, StageFile b = StageFile()) const {
    StageProfile p = *this;
    p.files[0] = a;
    p.files[1] = b;
    return p;
  }

  constexpr StageProfile Begin(int turn) const { return With(&StageTurns::begin, turn); }
  constexpr StageProfile Frame(int turn) const { return With(&StageTurns::frame, turn); }
  constexpr StageProfile End(int turn) const { return With(&StageTurns::end, turn); }
  constexpr StageProfile Finish(int turn) const { return With(&StageTurns::finish, turn); }
  constexpr StageProfile Teardown(int turn) const { return With(&StageTurns::teardown, turn); }
  constexpr StageProfile WritesSegmentFiles() const { return With(&StageProfile::writesSegmentFiles); }
  constexpr StageProfile KeepsZeroCrossingInputWhole() const {
    return With(&StageProfile::keepsZeroCrossingInputWhole);
  }
  constexpr StageProfile DecidesSegments() const { return With(&StageProfile::decidesSegments); }

private:
  constexpr StageProfile With(int StageTurns::*pass, int turn) const {
    StageProfile p = *this;
    p.turns.*pass = turn;
    return p;
  }
  constexpr StageProfile With(bool StageProfile::*trait) const {
    StageProfile p = *this;
    p.*trait = true;
    return p;
  }
};

// The table as the fakes of tests read it: the number of stages, a stage's name by its
// position in chain order and its position by name (-1: no such stage).
int ProgramStageCount();
const char *ProgramStageName(int stage);
int ProgramStagePosition(const char *name);

const StageProfile &ProgramStageProfile(int stage);

// Whether the program's stage takes an input that the reader has opened: the answer of
// its BeginFile, from the settings, the batch's classifier and the reader.
bool ProgramStageTakes(int stage, const BatchSettings &settings, const ClassifierInUse &classifier,
                       const FileBase &reader);

// A stage of the program's chain that reports its line of the table.
class ProgramStageBase : public WorkerStage {
public:
  explicit ProgramStageBase(int stage) : profile_(ProgramStageProfile(stage)) {}
  StageTurns Turns() const override { return profile_.turns; }
  bool WritesSegmentFiles() const override { return profile_.writesSegmentFiles; }
  bool KeepsZeroCrossingInputWhole() const override { return profile_.keepsZeroCrossingInputWhole; }
  bool DecidesSegments() const override { return profile_.decidesSegments; }

private:
  const StageProfile &profile_;
};

class ProgramWorkerParts : public WorkerParts {
public:
  // cluster: the batch's clustering, whose job the cluster feeders fill once it is set
  // up (kept by pointer; null: none).
  explicit ProgramWorkerParts(const ProgramClusterPipeline *cluster = nullptr) : cluster_(cluster) {}

  bool BuildChain(Worker *worker, const BatchSettings &settings, WorkerChain *chain) override;
  std::unique_ptr<FileBase> OpenReader(InputFile *input, RecordingKind kind, const Worker &worker,
                                       ReaderBuffers *buffers) override;

  // What a stage hands to the stages built after it: its output, or its position for
  // the hand-over records of a file writer.
  struct Links {
    OutputAnalysis *detector = nullptr;
    OutputID *autoId = nullptr;
    size_t wavStage = 0;
    size_t zcStage = 0;
  };

protected:
  // Builds the stage of one position of the chain (null when it cannot be had); tests
  // put a stage of their own in one position.
  virtual std::unique_ptr<WorkerStage> BuildStage(int stage, Worker *worker, const BatchSettings &settings,
                                                  Links *links);

private:
  const ProgramClusterPipeline *cluster_;
};
