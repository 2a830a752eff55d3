#pragma once
// The one object of a batch run: the inputs, the worker slots, the counters behind the
// progress text, the class labels of clustering, the three identifier tables, the
// batch-wide writers and the batch database file.
//
// Built on the main thread; its constructor writes every header line and starts the
// workers. The runner then calls Finish once a second until it returns true; Finish runs
// the batch-wide finishing sequence on the main thread once every worker has ended.
// Workers, their outputs and the cluster stages write rows through the Write...
// operations, each line whole under its writer's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "batch/BatchContext.h"
#include "batch/BatchSeams.h"
#include "batch/BatchSettings.h"

class BatchDatabaseWriter;
class BatchTextWriter;
class GuanoMetadata;
class IdSummaryNode;
class IdTable;
class InputFile;
class NoiseTimeTable;
class Worker;
class WorkerParts;

class Batch {
public:
  // inputs: full paths in the runner's order (copied); settings: the runner's copy, kept
  // by pointer; context: what the process found for the batch (copied); threads: the
  // requested worker count (at least 1); seams: the workers' outputs and readers, the
  // cluster pipeline and the finishing steps, kept by pointer for the batch's life.
  // Returns with the workers running, or with IsOutOfMemory() or HasError() set and no
  // worker running.
  Batch(const wxArrayString &inputs, const BatchSettings *settings, const BatchContext &context, int threads,
        const BatchSeams &seams);
  // The same with the batch database file already opened by OpenDatabase (the runner
  // opens it before it touches the output folder); the batch owns it from here on.
  Batch(const wxArrayString &inputs, const BatchSettings *settings, const BatchContext &context, int threads,
        const BatchSeams &seams, std::unique_ptr<BatchDatabaseWriter> database);
  // The program never destroys its batch; tests do, after Finish returned true.
  ~Batch();
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;

  // min(threads, max(processors, 1) + 1).
  static int WorkerCountFor(int threads, int processors);
  // Where OpenDatabase builds the file, in the temp folder.
  static wxString DatabaseTempPath(const BatchContext &context);
  // The batch database file "db-<pid>.qdb" in the context's temp folder with its header
  // lines written and on disk, so that a temp folder that is full or read-only is found
  // before anything else is done. Null with *error ("Temp folder F cannot take the
  // batch database: REASON") when the folder does not take it; nothing is left there.
  static std::unique_ptr<BatchDatabaseWriter> OpenDatabase(const BatchContext &context, wxString *error);

  // --- workers ---
  // The next input for the worker, or null when it has none left.
  InputFile *NextInputFile(int workerIndex);
  // The inputs a worker takes in cluster modes 1 and 2 (its fixed slice), none else.
  std::vector<InputFile *> SliceOf(int workerIndex) const;
  // Called by a worker as it ends: the slot is cleared and counted finished.
  void ReleaseWorkerSlot(int workerIndex);
  // Aborted by a failure: the inputs under way keep no rows of their end. The batch
  // database file still ends with its checksum line: it holds what was done.
  bool IsAborted() const { return abort_.load(); }
  // No more inputs are taken or read: aborted, or interrupted.
  bool IsStopping() const { return abort_.load() || InterruptRequested(); }
  // Stops the batch: every worker stops taking and reading inputs. outOfMemory marks a
  // worker or detector that could not be built.
  void Abort(bool outOfMemory);
  // A first SIGINT or SIGTERM: the batch ends as a whole, its record with it (the
  // segments under way end, every file is finished, the database file keeps its
  // checksum line). Safe to call from a signal handler. Returns whether one had been
  // asked for already.
  static bool RequestInterrupt();
  static bool InterruptRequested();
  bool IsOutOfMemory() const { return outOfMemory_.load(); }
  // A worker's body failed (an allocation or another exception escaped it): the batch
  // stops as after any other error, with text as its error.
  void WorkerFailed(const wxString &text, bool outOfMemory);
  // An output file that could not be written (or kept): "PATH: reason" on standard
  // error, and counted. error is the errno behind it (0 when none): no space, a quota
  // or a file-size limit stops the batch.
  void OutputLost(const wxString &path, const wxString &reason, int error);
  int GetLostOutputs() const { return lostOutputs_.load(); }
  // A recording read as ten times time-expanded only because of its low rate (any thread).
  void NoteAssumedTimeExpansion() { ++assumedTimeExpansions_; }
  int GetAssumedTimeExpansions() const { return assumedTimeExpansions_.load(); }
  // One line "PATH: reason" on standard error, control characters shown escaped (as
  // in log.txt), written whole; safe from any thread.
  static void ReportPath(const wxString &path, const wxString &reason);
  // A line on standard error the first time the batch has it to say (a remark on how
  // the outputs are named, however many files it concerns); safe from any thread.
  void SayOnce(const wxString &line);
  // No space or quota left in the output folder.
  bool IsOutputFull() const { return outputFull_.load(); }
  // The first file a file-size limit stopped ("" when none did).
  wxString GetSizeLimitedFile() const;
  // Before the first output file goes into a folder: the part files that killed
  // processes left there are removed (once per folder and batch). Any thread.
  void CleanOutputFolder(const wxString &folder);
  // Whether an errno says the output folder has no room left.
  static bool IsNoRoom(int error);
  // A worker is through with an input: the batch-wide tables get what was written for
  // it, in whole lines. completed: it was read to its end or refused, not stopped.
  void InputDone(bool completed);
  int GetInputsDone() const { return inputsDone_.load(); }
  // Before a segment of input opens its output files at offsetMs: waits while an earlier
  // input whose worker is not through with it could still open a file of the same name,
  // so that a name shared by two recordings always goes to the earlier one in input order
  // (and a "_dupA" to the later), however the workers are timed. offsetMs -1: before a
  // name is claimed as the segment ends (a late tag's), waits for every earlier input of
  // the folder to be through. Returns at once when the batch is stopping.
  void WaitForEarlierNames(const InputFile &input, long offsetMs);
  // An input whose file could not be read (the object store's failure after its
  // retries, an I/O error, a failed copy ahead): counted for the batch's end, which
  // then fails. Any thread.
  void InputUnread() { ++unreadInputs_; }
  int GetUnreadInputs() const { return unreadInputs_.load(); }
  // Whether any worker thread was started. When none was, the batch failed while being
  // built (out of memory or a batch-wide file), and Finish has nothing to wait for.
  bool HasStartedWorkers() const { return startedCount_ > 0; }

  // --- main thread ---
  // Percent 0..99 and the status text (left unchanged when there is nothing to say).
  int Progress(wxString *text);
  // False while workers (or cluster stages) run; true once the finishing sequence ran.
  bool Finish();
  // Waits up to ms milliseconds for a worker to end. True when one ended, so that the
  // runner looks at the batch again at once instead of at its next poll.
  bool WaitForWorkerEnd(long ms);
  // A batch-wide file could not be opened, written, closed or moved (or a worker
  // failed): the batch's results are incomplete and the runner must fail. Each text is
  // one line without "\n"; GetError is the first.
  bool HasError() const { return !failures_.empty(); }
  wxString GetError() const { return failures_.empty() ? wxString() : failures_[0]; }
  const wxArrayString &GetErrors() const { return failures_; }
  // Sums of the last Progress, for the job table.
  int GetInputsOpened() const;
  float GetGigabytesRead() const { return gigabytesRead_; }

  // --- clustering (main thread, during construction) ---
  int AddClassLabel(const wxString &label);
  wxString GetClassLabel(int index) const;
  int GetClassCount() const { return static_cast<int>(classLabels_.size()); }
  int GetClassCountOf(int index) const { return classCounts_[index]; }
  float GetClassWeight(int index) const { return classWeights_[index]; }

  // --- shared state ---
  const BatchSettings *GetSettings() const { return settings_; }
  const BatchContext &GetContext() const { return context_; }
  int GetWorkerCount() const { return workerCount_; }
  int GetInputCount() const { return static_cast<int>(inputs_.size()); }
  InputFile *GetInput(int index) const { return inputs_[index].get(); }
  IdTable &GetPathTable() { return *pathTable_; }
  IdTable &GetNoteTable() { return *noteTable_; }
  // The batch's noise time table ("noise.csv"); null without noise analysis.
  NoiseTimeTable *GetNoiseTimeTable() { return noiseTable_.get(); }
  // The ID summary while a classifier is loaded (null otherwise and once written);
  // additions under the shared lock.
  IdSummaryNode *GetIdSummary() { return idSummary_.get(); }
  // Where the database file is moved at the end: "--dbout" or the output folder's
  // "db-batch.qdb".
  wxString GetDatabasePath() const;

  // --- an input's rows (worker threads) ---
  // From BeginInputRows to EndInputRows the rows the calling thread writes for its
  // input (meta.csv, id.csv, cluster.csv, noisebyfile.csv and the database rows of its
  // recordings, fingerprint, decisions and clusters) are held: kept, they go to their
  // files in the order written; dropped (the input could not be read), none of them is
  // written. The notes, the profiles and the batch row go in either case (the
  // identifier tables gave them out once), and the log is never held.
  void BeginInputRows();
  void EndInputRows(bool keep);

  // --- rows (any thread) ---
  // One line of "log.txt" (the caller ends it with "\r\n").
  void WriteLog(const wxString &line);
  // One line of the batch database file, counted in its checksum (never dropped with
  // an input's rows: notes, profiles and the batch row).
  void WriteDbLine(const wxString &line);
  // The "N:" row of a note met for the first time.
  void WriteNoteRecord(int noteId, const wxString &noteKey, const wxString &note);
  // The rows of a recording or an output file: the one-time "B:" row; then, when the
  // metadata has a "QB|*PATH": a "meta.csv" row (no fingerprint, metaRow), the "F:" row
  // (with a fingerprint), or the "P:" (first time only) and "R:" rows. Sets
  // "QB|*PROFILEID" in the metadata.
  void WriteFileRecords(GuanoMetadata &metadata, const wxString &fingerprint, bool metaRow);
  // An "id.csv" row and the "A:" row of an auto-ID decision.
  void WriteAutoIdRecords(const GuanoMetadata &metadata);
  // The "C:" row and the "cluster.csv" row of a cluster assignment.
  void WriteClusterDbRecord(const GuanoMetadata &metadata);
  void WriteClusterCsvRow(const GuanoMetadata &metadata);
  // Writes the cluster.csv rows gathered so far: the lines the file holds then (its
  // header counted), -1 without the file.
  int64_t FlushClusterRows();
  // Copies the recording's "nv_clusters" and "cluster.csv" fields for its later rows.
  void SetClusterRowSources(const GuanoMetadata &metadata, GuanoMetadata *databaseSource, GuanoMetadata *tableSource);
  // One whole "noisebyfile.csv" row (with its "\r\n").
  void WriteNoiseFileRow(const wxString &row);

private:
  // Where a held row goes.
  enum HeldTable { kHeldMeta, kHeldIdOrCluster, kHeldNoiseByFile, kHeldDatabase };
  // Writes the row now, or holds it while the thread holds its input's rows; a row
  // that goes always is written also when they are dropped.
  void PutRow(HeldTable table, const wxString &line, bool always = false);
  void WriteRowNow(HeldTable table, const wxString &line);
  void WriteDbLineNow(const wxString &line);
  bool OpenWriters();
  static void WriteDatabaseHeader(BatchDatabaseWriter *database);
  // A write to the temp database failed: said once, and the batch stops as when the
  // output folder is full.
  void DatabaseFailed();
  // Notes that error (an errno) stopped a write to path: no room or a size limit stops
  // the batch. Any thread.
  void NoteNoRoom(const wxString &path, int error);
  // A batch that could not start: its workers, their cluster temp files and its
  // database file go.
  void UndoStart();
  void WriteBatchRow(const GuanoMetadata &metadata);
  void StartWorkers();
  void DeleteUnstartedWorkers();
  void JoinWorkers();
  void SetError(const wxString &text);
  // Notes a batch-wide writer's failure (a full output folder stops the batch).
  void CheckWriter(const BatchTextWriter *writer);
  void CloseWriter(BatchTextWriter *writer);
  wxString OutputPath(const wxString &name) const;

  // Counter sums, refreshed by Progress (main thread).
  std::array<int, kRecordingKindCount> inputsOfKind_{};  // by the kinds table's index
  int errors_ = 0;
  int wavOutputs_ = 0, zcOutputs_ = 0, wavScrubbed_ = 0, classified_ = 0;
  int zcScrubbed_ = 0, noiseDetections_ = 0, unknownDetections_ = 0, detections_ = 0;
  float gigabytesRead_ = 0;

  std::vector<int> classCounts_;
  std::vector<float> classWeights_;
  wxArrayString classLabels_;

  const BatchSettings *settings_;
  const BatchContext context_;
  const BatchSeams seams_;
  wxMutex batchLock_;  // the shared cursor
  std::vector<std::unique_ptr<InputFile>> inputs_;
  std::vector<int> cursors_;
  int workerCount_ = 0;
  std::atomic<int> finishedWorkers_{0};
  std::unique_ptr<std::atomic<Worker *>[]> slots_;
  wxSemaphore workerEnded_;        // posted once per released slot
  std::vector<Worker *> running_;  // started threads, joined by Finish
  int startedCount_ = 0;

  std::atomic<bool> abort_{false};
  std::atomic<bool> outOfMemory_{false};
  std::atomic<bool> outputFull_{false};
  std::atomic<bool> databaseFailed_{false};
  mutable wxMutex sizeLimitLock_;
  wxString sizeLimitedFile_;
  std::atomic<int> lostOutputs_{0};
  std::atomic<int> assumedTimeExpansions_{0};
  std::atomic<int> inputsDone_{0};
  std::atomic<int> firstUnsettled_{0};  // every input before it has its names settled
  std::atomic<int> unreadInputs_{0};
  wxMutex cleanedLock_;
  std::set<wxString> cleaned_;  // folders cleaned of stale part files
  wxMutex saidLock_;
  std::set<wxString> said_;  // lines SayOnce wrote

  std::unique_ptr<IdTable> pathTable_, profileTable_, noteTable_;
  std::unique_ptr<NoiseTimeTable> noiseTable_;
  std::unique_ptr<IdSummaryNode> idSummary_;

  std::unique_ptr<BatchTextWriter> log_, noiseByFile_, metaTable_, idOrClusterTable_;
  std::unique_ptr<BatchDatabaseWriter> database_;
  wxMutex batchRowLock_;
  std::atomic<bool> batchRowWritten_{false};
  bool finished_ = false;
  bool clusterStagesStarted_ = false;  // main thread only
  wxArrayString failures_;             // batch-wide failures, each once
};
