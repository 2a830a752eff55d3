// Memory that runs short while the workers of a clustering batch are built: the batch
// ends as out of memory before any worker runs, and takes back the cluster temp files
// and the database file the workers built so far had made.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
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
#include "fixtures/TestTiming.h"
#include "fixtures/ThreadedSuites.h"
#include "tests/batch/BatchTestSupport.h"
#include "training/ClusterJob.h"

namespace worker_build_test {

NV_THREADED_TEST(WorkerBuild, NoThreadForAnyWorkerEndsAsOutOfMemoryWithTheTempFilesRemoved)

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

// This process's address space limited to what it uses now and `margin` bytes more, for
// the scope of one step.
class AddressSpaceLimit {
public:
  explicit AddressSpaceLimit(long margin) {
    getrlimit(RLIMIT_AS, &old_);
    long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + margin);
    setrlimit(RLIMIT_AS, &lim);
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &old_); }
  AddressSpaceLimit(const AddressSpaceLimit &) = delete;
  AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

private:
  rlimit old_{};
};

// Room for every worker of a clustering batch but not for a first thread's stack: no
// worker starts, and the batch takes back the cluster temp files and the database file,
// as when a worker could not be built. The room grows a megabyte at a time until the
// workers are built (their log is then open). In a process of its own: one that ran a
// thread before keeps its stack for the next.
TEST(WorkerBuild, NoThreadForAnyWorkerEndsAsOutOfMemoryWithTheTempFilesRemoved) {
  if (kSlowBuildFactor > 1.0) GTEST_SKIP() << "a sanitizer's shadow memory does not run under an address-space limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        batchtest::BatchFolder folder;
        BatchSettings settings = batchtest::BasicSettings(folder);
        settings.clusterMode = 1;
        fixtures::SetBatLimits(settings, 0.06);
        ProgramSeams seams;
        seams.Cluster().SetJob(
            std::unique_ptr<ClusterJob>(new ClusterJob(ClusterSettingsFromBatch(settings, 0), g_tempDir)));
        const BatchContext context = BatchContextOfProcess();
        wxArrayString inputs;
        inputs.Add(wxString::FromUTF8(folder.in + "/a.wav"));
        const std::string log = folder.out + "/log.txt";
        for (long margin = 1L << 20; margin <= 512L << 20; margin += 1L << 20) {
          wxString error;
          std::unique_ptr<BatchDatabaseWriter> database = Batch::OpenDatabase(context, &error);
          if (!database) {
            fprintf(stderr, "no database: %s\n", static_cast<const char *>(error.utf8_str()));
            exit(1);
          }
          unlink(log.c_str());
          std::unique_ptr<Batch> batch;
          {
            AddressSpaceLimit limit(margin);
            batch.reset(new Batch(inputs, &settings, context, 2, seams.Seams(), std::move(database)));
          }
          const long mb = margin >> 20;
          if (batch->HasStartedWorkers()) {
            fprintf(stderr, "a worker started at %ld MB\n", mb);
            exit(1);
          }
          const std::vector<std::string> left = FolderEntries(folder.tmp);
          if (!batch->IsOutOfMemory() || !left.empty()) {
            fprintf(stderr, "at %ld MB: out of memory %d, %zu temp files left\n", mb, batch->IsOutOfMemory(),
                    left.size());
            exit(1);
          }
          // Built, and not one thread had.
          if (access(log.c_str(), F_OK) == 0) {
            fprintf(stderr, "no thread at %ld MB\n", mb);
            exit(0);
          }
        }
        exit(1);
      },
      testing::ExitedWithCode(0), "no thread at");
}

}  // namespace worker_build_test
