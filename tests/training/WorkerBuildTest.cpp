// Memory that runs short while the workers of a clustering batch are built: the batch
// ends as out of memory before any worker runs, and takes back the cluster temp files
// and the database file the workers built so far had made.

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "app/ProgramSeams.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/Globals.h"
#include "batch/ModuleSettings.h"
#include "batch/WorkerStage.h"
#include "database/BatchDatabaseWriter.h"
#include "fixtures/BatLimits.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "tests/batch/BatchTestSupport.h"
#include "training/ClusterJob.h"

namespace worker_build_test {

// The program's own chain, whose second build finds no memory once its stages (the
// cluster feeder with its temp file among them) are made.
class ShortOfMemoryAtSecondBuild : public WorkerParts {
public:
  explicit ShortOfMemoryAtSecondBuild(WorkerParts *real) : real_(real) {}
  bool BuildChain(Worker *worker, const BatchSettings &settings, WorkerChain *chain) override {
    const bool ok = real_->BuildChain(worker, settings, chain);
    if (++builds_ == 2) throw std::bad_alloc();
    return ok;
  }
  std::unique_ptr<FileBase> OpenReader(InputFile *input, RecordingKind kind, const Worker &worker,
                                       ReaderBuffers *buffers) override {
    return real_->OpenReader(input, kind, worker, buffers);
  }

private:
  WorkerParts *real_;
  int builds_ = 0;
};

TEST(WorkerBuild, AllocationFailureEndsAsOutOfMemoryWithTheTempFilesRemoved) {
  batchtest::BatchFolder folder;
  BatchSettings settings = batchtest::BasicSettings(folder);
  settings.clusterMode = 1;
  fixtures::SetBatLimits(settings, 0.06);
  ProgramSeams seams;
  seams.Cluster().SetJob(std::unique_ptr<ClusterJob>(new ClusterJob(ClusterSettingsFromBatch(settings, 0), g_tempDir)));
  ShortOfMemoryAtSecondBuild parts(seams.Seams().parts);
  wxString error;
  const BatchContext context = BatchContextOfProcess();
  std::unique_ptr<BatchDatabaseWriter> database = Batch::OpenDatabase(context, &error);
  ASSERT_TRUE(database) << error;
  wxArrayString inputs;
  inputs.Add(wxString::FromUTF8(folder.in + "/a.wav"));
  // Two workers whatever the machine: min(2, processors + 1).
  Batch batch(inputs, &settings, context, 2, seams.Seams(&parts), std::move(database));
  EXPECT_TRUE(batch.IsOutOfMemory());
  EXPECT_FALSE(batch.HasStartedWorkers());
  EXPECT_EQ(FolderEntries(folder.tmp), std::vector<std::string>());
  EXPECT_EQ(FolderEntries(folder.out), std::vector<std::string>());
}

}  // namespace worker_build_test
