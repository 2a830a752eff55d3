#pragma once
// The program's chain of outputs and its readers, as a Batch's workers are built from
// them. The chain is one table (ProgramWorkerParts.cpp): a new output joins with a stage
// class and one line there, which says when the stage takes its turn in each of the
// worker's passes and what the worker does for it at a segment end.

#include <memory>

#include "batch/WorkerStage.h"

class ProgramClusterPipeline;
class FileBase;
class OutputAnalysis;
class OutputID;
struct BatchContext;
struct BatchSettings;
struct ClassifierInUse;

// The program's stages in chain order: each is built after the ones it reads.
enum ProgramStage {
  kStageDetector = 0,
  kStageAutoId,
  kStageWav,
  kStageZc,
  kStageGps,
  kStageNoise,
  kStageCluster,
  kStageCount
};

// What the worker needs to know of one of the program's stages; fakes of the stages in
// tests take the same.
struct StageProfile {
  StageTurns turns;
  bool writesSegmentFiles = false;
  bool keepsZeroCrossingInputWhole = false;
  bool decidesSegments = false;
};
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

  // The outputs a stage hands to the stages built after it.
  struct Links {
    OutputAnalysis *detector = nullptr;
    OutputID *autoId = nullptr;
  };

protected:
  // Builds the stage of one position of the chain (null when it cannot be had); tests
  // put a stage of their own in one position.
  virtual std::unique_ptr<WorkerStage> BuildStage(int stage, Worker *worker, const BatchSettings &settings,
                                                  Links *links);

private:
  const ProgramClusterPipeline *cluster_;
};
