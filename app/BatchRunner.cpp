#include "app/BatchRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <wx/dir.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include "analysis/FeatureRecord.h"
#include "app/CheckedConversion.h"
#include "app/CloudJobLogin.h"
#include "app/FrameworkLog.h"
#include "app/JobTable.h"
#include "app/OutOfMemoryEnd.h"
#include "app/OutputFolderLock.h"
#include "app/ProgramSeams.h"
#include "app/ProgramWorkerParts.h"
#include "autoid/ClassifierBase.h"
#include "batch/Batch.h"
#include "batch/BatchForms.h"
#include "batch/Globals.h"
#include "batch/InputList.h"
#include "batch/ModuleSettings.h"
#include "batch/SettingsTable.h"
#include "cloud/CloudSession.h"
#include "database/BatchDatabaseWriter.h"
#include "foundation/CloudPath.h"
#include "foundation/MetaForm.h"
#include "foundation/Utf8Text.h"
#include "output/OutputFiler.h"
#include "storage/FileSync.h"
#include "storage/Vfs.h"
#include "training/ClassifierTraining.h"
#include "training/ClusterJob.h"

namespace {

// What the runner holds until the Batch takes over or the run ends: the batch database
// file made before the output folder was touched, and the output folder's lock.
std::unique_ptr<BatchDatabaseWriter> g_pendingDatabase;
OutputFolderLock g_outputLock;
// The folder "--dbout" writes into, when it is not the output folder.
OutputFolderLock g_dbOutLock;

[[noreturn]] void Fail(const wxString &message) {
  SayFrameworkLines();
  // A batch refused before it started leaves no database file behind.
  g_pendingDatabase.reset();
  g_dbOutLock.Release();
  g_outputLock.Release();
  // Paths in a message stay on its line, whatever their names hold.
  fputs(nv::EscapeControlsInLines(message).utf8_str(), stderr);
  fflush(stdout);
  fflush(stderr);
  exit(-1);
}

// A feature that is on refuses the batch when a value it needs is outside its range:
// every use the settings table declares for this moment of the run.
void RefuseOutsideUses(SettingPhase phase, const BatchSettings &s) {
  wxString refusal;
  if (!SettingsWithinPhase(phase, s, g_globalMode, &refusal)) Fail(refusal + "\n");
}

bool IsCloudFolder(const wxString &folder) { return folder.StartsWith("/@") || folder.StartsWith("\\@"); }

// "." and ".." removed, "~" expanded, made absolute, the text read as a file name. A
// cloud path is left as it stands: made absolute it would turn into a local one.
wxString NormalisedPath(const wxString &text) {
  if (VfsIsCloudPath(text)) return text;
  wxFileName name(text);
  name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
  return name.GetFullPath();
}

// Whether two local paths name one file or folder on disk, whatever links or names lead
// there; false when either cannot be looked at.
bool SameLocalFile(const wxString &a, const wxString &b) {
  if (VfsIsCloudPath(a) || VfsIsCloudPath(b)) return false;
  struct stat sa, sb;
  if (stat(a.fn_str(), &sa) != 0 || stat(b.fn_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A drive letter in front of a cloud path is dropped, so it stays a cloud path.
wxString WithoutDriveBeforeCloud(const wxString &path) {
  if (path.length() >= 4 && (path.Mid(1, 3) == ":/@" || path.Mid(1, 3) == ":\\@")) return path.Mid(2);
  return path;
}

void CheckJobLogin() {
  const CloudSession &session = g_cloudSession;
  if (session.email.empty() || session.accountId.empty() || session.nonce.empty() ||
      session.Snapshot()->region.empty()) {
    Fail("Missing --awsemail, --awsuuid, --awsnonce, and/or --awsregion\n");
  }
  if (!NonceIsFresh(session.nonce, static_cast<long>(time(nullptr)))) Fail("Nonce expired\n");
  wxString error;
  if (!CloudJobLogin(ProcessObjectStore(), &error)) Fail(error + "\n");
}

void CheckCloudFolders(BatchSettings *s) {
  const bool inCloud = IsCloudFolder(s->inputDirectory);
  const bool outCloud = IsCloudFolder(s->outputDirectory);
  if (!inCloud && !outCloud) return;
  if (inCloud && outCloud) CheckJobLogin();
  // Opening the object-store output sets up its credentials. A local output folder is
  // written only once the batch holds its lock: the copy would replace the settings
  // copy of a batch still writing there.
  if (outCloud) VfsCopyFile(g_batchSettingsPath, s->outputDirectory + "/settings.ini", true);
  const StoreCredentials &session = *g_cloudSession.Snapshot();
  if (session.secretAccessKey.empty() || session.accessKeyId.empty() || session.region.empty() ||
      session.bucket.empty()) {
    // Which folder needed the store, and what a batch with one side there reads.
    Fail(
        wxString::Format("You are not logged in to the cloud (for %s: set AWSKEYID, AWSKEY, AWSREGION and "
                         "AWSS3BUCKET).\n",
                         inCloud ? s->inputDirectory : s->outputDirectory));
  }
}

void CheckRequiredProjectFields() {
  MetaForm *project = BatchForm("project");
  if (!project) return;
  for (const auto &field : project->fields) {
    if (field->required && field->GetValue().empty()) {
      Fail(wxString::Format("Missing required field %s\n", field->GetDisplayName()));
    }
  }
}

// The inputs, with the sub-folders that could not be read at the end (each a failed
// input; their count in *unreadableCount).
wxArrayString BuildInputList(const BatchSettings &s, bool recurse, RecordingKindSet kinds, size_t *unreadableCount) {
  wxArrayString list, unreadable;
  if (s.fileListPath.empty()) {
    // A folder that is not there (a card not mounted, a typing error) would
    // otherwise give an empty batch that looks like a quiet night.
    bool listed = IsCloudFolder(s.inputDirectory);
    wxString reason;
    if (!listed) {
      // Opened here for the system's reason, which the framework's listing keeps to itself.
      DIR *folder = opendir(s.inputDirectory.fn_str());
      listed = folder != nullptr;
      if (folder) {
        closedir(folder);
      } else {
        reason = wxSysErrorMsgStr(static_cast<unsigned long>(errno));
      }
    }
    // However the two folders are spelled or linked, the outputs are never read back.
    if (!listed ||
        VfsGetAllFiles(s.inputDirectory, list, wxEmptyString, recurse ? (wxDIR_FILES | wxDIR_DIRS) : wxDIR_FILES, false,
                       &reason, &unreadable, s.outputDirectory) < 0) {
      const wxString why = reason.empty() ? wxString() : ": " + reason;
      Fail(wxString::Format("Unable to list input folder %s", s.inputDirectory) + why + "\n");
    }
  } else {
    wxString reason;
    if (!ReadFileList(s.fileListPath, &list, &reason)) {
      if (reason.empty()) Fail("File list not found\n");
      Fail(wxString::Format("File list %s cannot be read: %s\n", s.fileListPath, reason));
    }
  }
  wxArrayString kept = FilterInputList(list, s.inputDirectory, s.outputDirectory, kinds);
  // Whatever recordings such a folder holds, it gets its own log line as a failed input.
  for (const wxString &folder : unreadable) kept.Add(folder);
  *unreadableCount = unreadable.size();
  // By character codes; a file list keeps its own order.
  if (s.fileListPath.empty()) kept.Sort();
  return kept;
}

int WorkerThreads() {
  const int processors = wxThread::GetCPUCount();
  const int fallback = (processors > 0 ? processors : 1) + 1;
  long threads = g_config ? ConfigReadInt(*g_config, "/global/threads", fallback) : fallback;
  const bool given = g_config && g_config->HasEntry("/global/threads");
  if (!g_cloudSession.nonce.empty()) {
    if (given && threads != fallback) {
      WarnSetting("/global/threads", wxString::Format("%ld", threads), "is not used by a cloud job",
                  wxString::Format("%d is used", fallback));
    }
    threads = fallback;
  }
  // At least one worker is needed to get anything done.
  if (threads < 1) {
    if (given) WarnSetting("/global/threads", wxString::Format("%ld", threads), "is below 1", "1 is used");
    threads = 1;
  }
  // Far above any machine's processors (the batch uses at most their count + 1); a
  // larger number is a mistake worth naming, like any other integer out of its range.
  constexpr long kMaxThreads = 1 << 16;
  if (threads > kMaxThreads) {
    WarnSetting("/global/threads", wxString::Format("%ld", threads), wxString::Format("is above %ld", kMaxThreads),
                wxString::Format("%ld is used", kMaxThreads));
    threads = kMaxThreads;
  }
  return static_cast<int>(threads);
}

// An update the job table did not take: the batch goes on. One given up for a signal
// is not worth a line; the batch says why it ends.
void ReportJobUpdateError(const wxString &error) {
  if (Batch::InterruptRequested()) return;
  fputs(nv::EscapeControlsInLines(wxString::Format("PG update error %s\n", error)).utf8_str(), stderr);
}

void ReportNoJobRow() {
  fputs(wxString::Format("Job %ld has no row in nvjobs: progress is not reported\n", g_jobId).utf8_str(), stderr);
}

// Once a second, as long as the batch runs; the end of the last worker is seen at once
// rather than at the next whole second, while the job rows keep their ten-second beat.
void Poll(Batch *batch, JobTable *job) {
  using Clock = std::chrono::steady_clock;
  wxString status;
  long polls = 0;
  Clock::time_point next = Clock::now() + std::chrono::milliseconds(1000);
  while (!batch->Finish()) {
    // What the framework logged on the workers' threads is said as it comes.
    SayFrameworkLines();
    const long left =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
    if (left > 0 && batch->WaitForWorkerEnd(left)) continue;
    next += std::chrono::milliseconds(1000);
    ++polls;
    if (!job->IsWanted() || polls % 10 != 0) continue;
    const int percent = batch->Progress(&status);
    wxString cancelledBy, error;
    bool noRow = false;
    if (!job->Update(g_jobId, status, percent, batch->GetInputsOpened(), batch->GetGigabytesRead(), true, &cancelledBy,
                     &error, &noRow)) {
      ReportJobUpdateError(error);
      continue;
    }
    if (noRow) ReportNoJobRow();
    if (!cancelledBy.empty()) {
      fputs(wxString::Format("Job cancelled by user %s\n", cancelledBy).utf8_str(), stderr);
      fflush(stdout);
      fflush(stderr);
      // The workers are still running: no static destructor may race with them.
      _exit(-1);
    }
  }
}

// The files a batch writes into its output folder besides the database file and the
// stages' files: "--dbout" may not name one of them, there or not yet.
const char *const kRunnerFileNames[] = {
    "settings.ini", "log.txt", "meta.csv", "calls.dat", "pass.dat", "matrix.dat", OutputFolderLock::kFileName};

void AddStageFiles(EarlierFile earlier, std::vector<wxString> *names) {
  for (int stage = 0; stage < ProgramStageCount(); ++stage) {
    for (const StageFile &file : ProgramStageProfile(stage).files) {
      if (file.name && file.earlier == earlier) names->push_back(file.name);
    }
  }
}

// The database file is moved over "--dbout" at the end: over any other file of value it
// would take that file's place.
void CheckDatabaseTarget(const BatchSettings &s, const wxArrayString &inputs) {
  if (g_dbOutPath.empty() || VfsIsCloudPath(g_dbOutPath)) return;
  const struct {
    const wxString &path;
    const char *what;
  } named[] = {
      {g_batchSettingsPath, "the settings file"}, {s.formPath, "the forms file"}, {s.guanoPath, "the GUANO file"}};
  for (const auto &n : named) {
    if (!n.path.empty() && SameLocalFile(g_dbOutPath, n.path)) {
      Fail(wxString::Format("--dbout %s is %s\n", g_dbOutPath, n.what));
    }
  }
  if (wxFileName::Exists(g_dbOutPath)) {
    for (const wxString &input : inputs) {
      if (SameLocalFile(g_dbOutPath, input)) {
        Fail(wxString::Format("--dbout %s is an input of the batch\n", g_dbOutPath));
      }
    }
  }
  const wxFileName target(NormalisedPath(g_dbOutPath));
  const wxString sep = wxFileName::GetPathSeparator();
  const wxString folder = target.GetPath(wxPATH_GET_VOLUME);
  if (SameLocalFile(folder, s.outputDirectory) ||
      NormalisedPath(folder + sep) == NormalisedPath(s.outputDirectory + sep)) {
    if (IsBatchFileName(target.GetFullName()))
      Fail(wxString::Format("--dbout %s is an output of the batch\n", g_dbOutPath));
  }
  if (wxFileName::Exists(g_dbOutPath) && !IsBatchDatabaseFile(g_dbOutPath)) {
    Fail(wxString::Format("--dbout %s is not a batch database file\n", g_dbOutPath));
  }
}

// Before anything in the output folder is moved aside or written: a second batch into
// the same folder would move the first one's open files and replace its database.
// True when this batch holds the folder.
bool LockOutputFolder(OutputFolderLock *lock, const wxString &folder) {
  // An object-store folder has no lock that a crashed job would let go of.
  if (VfsIsCloudPath(folder)) return false;
  long holder = 0;
  wxString reason;
  switch (lock->Take(folder, &holder, &reason)) {
    case OutputFolderLock::kTaken: return true;
    case OutputFolderLock::kInUse:
      Fail(holder > 0 ? wxString::Format("Output folder %s is in use by another batch (process %ld)\n", folder, holder)
                      : wxString::Format("Output folder %s is in use by another batch\n", folder));
    case OutputFolderLock::kRefused:
      // A lock that anyone could pass over keeps no second batch out.
      Fail(wxString::Format("Output folder %s cannot be locked: %s\n", folder, reason));
    case OutputFolderLock::kNoFile:
      // A folder that cannot be written says so at the settings copy, next.
      return false;
    case OutputFolderLock::kNoLocks:
      // A file system without locks still takes the batch, with a word.
      fputs(
          wxString::Format("Warning: output folder %s cannot be locked (%s): nothing keeps a second batch out of it\n",
                           nv::EscapeControls(folder), reason)
              .utf8_str(),
          stderr);
      return false;
  }
  return false;
}

// The folder "--dbout" moves the database into is held like an output folder: a batch
// writing there would otherwise find its database replaced at the other's end.
bool LockDatabaseFolder(const BatchSettings &s) {
  if (g_dbOutPath.empty() || VfsIsCloudPath(g_dbOutPath)) return false;
  const wxString sep = wxFileName::GetPathSeparator();
  const wxString folder = wxFileName(NormalisedPath(g_dbOutPath)).GetPath(wxPATH_GET_VOLUME);
  if (folder.empty() || SameLocalFile(folder, s.outputDirectory) ||
      NormalisedPath(folder + sep) == NormalisedPath(s.outputDirectory + sep))
    return false;
  return LockOutputFolder(&g_dbOutLock, folder);
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal, a dropped session): the first ends the
// batch with its record, a second at once.
extern "C" void OnInterruptSignal(int signalNumber) {
  if (!Batch::RequestInterrupt()) return;
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
// What each signal did when the batch took it over, given back when it lets go.
struct sigaction g_inheritedActions[3];
bool g_handlingInterrupts = false;

// A real-time recording at a low rate is read as a time-expanded one: its calls come out
// ten times longer and lower, most of them outside the detector's limits. The batch is
// not changed by this; the user is told how to say otherwise.
void ReportAssumedTimeExpansion(const Batch &batch) {
  const int n = batch.GetAssumedTimeExpansions();
  if (n == 0) return;
  const wxString line = n == 1
                            ? wxString(
                                  "Warning: 1 recording of 96 kHz or less was read as ten times time-expanded, as its "
                                  "metadata gives no expansion; [input/wav] te=1 reads such recordings in real time\n")
                            : wxString::Format(
                                  "Warning: %d recordings of 96 kHz or less were read as ten times time-expanded, as "
                                  "their metadata gives no expansion; [input/wav] te=1 reads such recordings in real "
                                  "time\n",
                                  n);
  fputs(line.utf8_str(), stderr);
  fflush(stderr);
}

// A batch that did less than all it was asked for ends with exit status -1, after every
// batch-wide file was finished as far as it could be: each failure on standard error,
// then what the batch lost.
void FailIfIncomplete(const Batch &batch, const BatchSettings &s, const wxString &cut = wxString()) {
  wxString text = cut;
  for (const wxString &error : batch.GetErrors()) text += error + "\n";
  if (batch.IsOutOfMemory() && !batch.HasError()) text += "Ran out of memory\n";
  if (batch.GetLostOutputs() > 0) {
    const int lost = batch.GetLostOutputs();
    text += wxString::Format("%d output %s could not be written\n", lost, lost == 1 ? "file" : "files");
  }
  // Each named above with its cause; none of them left a detection or a row.
  if (batch.GetUnreadInputs() > 0) {
    const int unread = batch.GetUnreadInputs();
    text += wxString::Format("%d %s could not be read\n", unread, unread == 1 ? "recording" : "recordings");
  }
  if (batch.IsOutputFull()) text += wxString::Format("Output folder %s is full\n", s.outputDirectory);
  const wxString limited = batch.GetSizeLimitedFile();
  if (!limited.empty()) text += wxString::Format("File size limit reached writing %s\n", limited);
  if (Batch::InterruptRequested()) {
    text +=
        wxString::Format("Batch interrupted after %d of %d recordings\n", batch.GetInputsDone(), batch.GetInputCount());
  }
  if (!text.empty()) Fail(text);
}

// A clustering batch interrupted before its cluster stages wrote their last row: its
// cluster.csv would pass for the whole clustering of a shorter night, so it goes (the
// database file keeps the rows written), and the line that says so. Empty otherwise.
wxString CutClustering(const BatchSettings &s, const ClusterJob *job) {
  if (!Batch::InterruptRequested() || !job || (s.clusterMode != 1 && s.clusterMode != 2) || job->StagesComplete())
    return wxString();
  const wxString table = s.outputDirectory + wxFileName::GetPathSeparator() + "cluster.csv";
  if (VfsFileExists(table)) VfsRemoveFile(table);
  return "The clustering was cut short by the interruption: no cluster.csv is kept\n";
}

// A signal before the first input was taken: the earlier outputs are back in place and
// nothing of this batch is left.
[[noreturn]] void FailInterruptedBeforeStart(size_t inputs) {
  Fail(wxString::Format("Batch interrupted after 0 of %d recordings\n", static_cast<int>(inputs)));
}

}  // namespace

bool BatchDatabaseHeld(const wxString &path) {
  const int fd = open(path.fn_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  struct stat st;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // A file system without locks tells nothing: the running process keeps it.
    held = true;
  } else if (fstat(fd, &st) == 0 && time(nullptr) - st.st_mtime < 60) {
    // Between its creation and its lock, a database of a batch just starting.
    held = true;
  }
  close(fd);
  return held;
}

long BatchTempFileOwner(const wxString &name) {
  wxString rest;
  const bool database = name.StartsWith("db-", &rest);
  if (!database && !name.StartsWith("cluster_", &rest)) return 0;
  size_t i = 0;
  long pid = 0;
  while (i < rest.length() && i < 10 && rest[i] >= '0' && rest[i] <= '9') pid = pid * 10 + (rest[i++] - '0');
  if (i == 0 || pid <= 0) return 0;
  rest = rest.Mid(i);
  if (database) return rest == ".qdb" ? pid : 0;
  // "_<worker>.tmp" or "_<worker>a.tmp"
  if (!rest.StartsWith("_", &rest)) return 0;
  i = 0;
  while (i < rest.length() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == 0) return 0;
  rest = rest.Mid(i);
  return rest == ".tmp" || rest == "a.tmp" ? pid : 0;
}

int RemoveStaleTempFiles(const wxString &tempDir) {
  wxLogNull quiet;
  wxDir dir(tempDir);
  if (!dir.IsOpened()) return 0;
  wxArrayString stale;
  wxString name;
  const long self = static_cast<long>(getpid());
  for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN); more; more = dir.GetNext(&name)) {
    const long pid = BatchTempFileOwner(name);
    if (pid <= 0 || pid == self) continue;
    // A running process under that id is a batch only while it holds its database.
    if (!VfsProcessIsRunning(pid) || !BatchDatabaseHeld(dir.GetNameWithSep() + wxString::Format("db-%ld.qdb", pid)))
      stale.Add(dir.GetNameWithSep() + name);
  }
  int removed = 0;
  for (const wxString &path : stale) {
    if (wxRemoveFile(path)) ++removed;
  }
  return removed;
}

float ClusterWindowLimit(int windowMode) {
  const int w = windowMode >= 0 && windowMode <= 3 ? windowMode : 1;
  const float window = static_cast<float>(1 << w) / 375.0f;
  return window * static_cast<float>(FeatureRecord::kMaxPerDetection);
}

bool NonceIsFresh(const wxString &nonce, long now) {
  const wxString timePart = nonce.BeforeFirst(':');
  const wxScopedCharBuffer text = timePart.utf8_str();
  errno = 0;
  char *end = nullptr;
  long long when = strtoll(text.data(), &end, 10);
  if (end == text.data() || errno == ERANGE) when = 0;
  const long long difference = when - static_cast<long long>(now);
  return std::llabs(difference) <= 3600;
}

void HandleInterruptSignals() {
  if (g_handlingInterrupts) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnInterruptSignal;
  sigemptyset(&action.sa_mask);
  // The workers' reads and writes go on undisturbed; they look at the flag.
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < 3; ++i) {
    sigaction(kInterruptSignals[i], nullptr, &g_inheritedActions[i]);
    // Ignored when the batch started (nohup, a shell's background job): it stays so.
    if (!(g_inheritedActions[i].sa_flags & SA_SIGINFO) && g_inheritedActions[i].sa_handler == SIG_IGN) continue;
    sigaction(kInterruptSignals[i], &action, nullptr);
  }
  g_handlingInterrupts = true;
}

void ReleaseInterruptSignals() {
  if (!g_handlingInterrupts) return;
  for (size_t i = 0; i < 3; ++i) sigaction(kInterruptSignals[i], &g_inheritedActions[i], nullptr);
  g_handlingInterrupts = false;
}

bool PlanOutputBackups(const wxString &folder, const std::vector<wxString> &names, std::vector<OutputBackup> *plan,
                       wxString *error) {
  plan->clear();
  for (const wxString &name : names) {
    const wxFileName path(folder, name);
    if (!VfsFileExists(path)) continue;
    wxFileName backup;
    for (int n = 1;; ++n) {
      backup = wxFileName(path.GetPath(wxPATH_GET_VOLUME), path.GetFullName(), wxString::Format("bak%d", n));
      if (!VfsFileExists(backup)) break;
    }
    // A folder under the first free name would fail the move half-way through the list.
    wxString what;
    if (!VfsMayOpenAsFile(backup.GetFullPath(), &what)) {
      *error = wxString::Format("Failed to move output file %s out of the way: %s is %s", path.GetFullPath(),
                                backup.GetFullPath(), what);
      return false;
    }
    plan->push_back({path.GetFullPath(), backup.GetFullPath()});
  }
  return true;
}

bool MoveOutputsAside(const std::vector<OutputBackup> &plan, const std::function<bool()> &stop, bool *stopped,
                      wxString *error) {
  *stopped = false;
  size_t moved = 0;
  wxString why;
  bool failed = false;
  for (; moved < plan.size(); ++moved) {
    if (stop && stop()) {
      *stopped = true;
      break;
    }
    if (!VfsRenameFile(plan[moved].from, plan[moved].to, true, nullptr, &why)) {
      failed = true;
      break;
    }
  }
  if (!failed && !*stopped) return true;
  if (failed) {
    *error = wxString::Format("Failed to move output file %s out of the way", plan[moved].from);
    if (!why.empty()) *error += ": " + why;
  }
  // Half the earlier outputs aside would pass for half a batch: they all go back.
  while (moved > 0) {
    --moved;
    VfsRenameFile(plan[moved].to, plan[moved].from, true);
  }
  return false;
}

bool IsBatchFileName(const wxString &name) {
  for (const char *own : kRunnerFileNames) {
    if (name == own) return true;
  }
  for (int stage = 0; stage < ProgramStageCount(); ++stage) {
    for (const StageFile &file : ProgramStageProfile(stage).files) {
      if (file.name && name == file.name) return true;
    }
  }
  return false;
}

// In the order they always went: the log, the stages' tables in chain order, the
// metadata table and the database, and in a clustering pass the cluster state last.
std::vector<wxString> EarlierOutputsToMoveAside(bool clusterPass) {
  std::vector<wxString> names = {"log.txt"};
  AddStageFiles(EarlierFile::kMovedAside, &names);
  names.insert(names.end(), {"meta.csv", "db-batch.qdb"});
  if (clusterPass) AddStageFiles(EarlierFile::kMovedAsideInClusterPasses, &names);
  return names;
}

bool MoveOutputFileOutOfTheWay(const wxString &path) {
  if (VfsMoveAside(path)) return true;
  fputs(wxString::Format("Failed to move output file %s out of the way\n",
                         nv::EscapeControls(wxFileName(path).GetFullPath()))
            .utf8_str(),
        stderr);
  return false;
}

namespace {

// The folders the settings name, refused before anything is read or made.
void CheckBatchFolders(BatchSettings *s) {
  if (!s->inputDirectory.empty()) s->inputDirectory = WithoutDriveBeforeCloud(NormalisedPath(s->inputDirectory));
  CheckCloudFolders(s);
  if (s->inputDirectory.empty() || s->outputDirectory.empty()) {
    Fail("Input and output directories must be specified\n");
  }
  if (g_classifier && s->clusterMode != 0) Fail("You can not have AUTO ID and CLUSTERING enabled at the same time.\n");
  const wxString sep = wxFileName::GetPathSeparator();
  if (NormalisedPath(s->outputDirectory + sep) == NormalisedPath(s->inputDirectory + sep) ||
      SameLocalFile(s->outputDirectory, s->inputDirectory)) {
    Fail("Output directory can not be same as input directory\n");
  }
}

// The output folder locked, its earlier outputs moved aside and the settings copied in:
// every refusal here comes before the first move, and a signal during the moves puts
// back what was moved.
void PrepareOutputFolder(const BatchSettings &s, BatchContext *context, size_t inputCount) {
  // The settings copy and the earlier outputs moved aside are on the disk with the rest.
  VfsRecordWrites();
  VfsMkdirPath(s.outputDirectory, 0755, wxPATH_MKDIR_FULL);
  const bool outputHeld = LockOutputFolder(&g_outputLock, s.outputDirectory);
  context->outputFolderHeld = outputHeld;
  const bool databaseFolderHeld = LockDatabaseFolder(s);
  // Where each earlier output goes, settled before the first is moved or the settings
  // copy is written.
  std::vector<OutputBackup> backups;
  {
    const std::vector<wxString> names = EarlierOutputsToMoveAside(s.clusterMode == 1 || s.clusterMode == 2);
    wxString error;
    if (!PlanOutputBackups(s.outputDirectory, names, &backups, &error)) Fail(nv::EscapeControls(error) + "\n");
  }
  if (Batch::InterruptRequested()) FailInterruptedBeforeStart(inputCount);
  // What a killed batch left half-written here goes before this one writes: in a folder
  // this batch holds, whatever process id the part file names (no batch writes there
  // now, and the id may belong to another process since).
  VfsRemoveStalePartFiles(s.outputDirectory, outputHeld);
  if (!g_dbOutPath.empty()) {
    VfsRemoveStalePartFiles(wxFileName(g_dbOutPath).GetPath(wxPATH_GET_VOLUME), databaseFolderHeld || outputHeld);
  }
  wxString copyError;
  if (!VfsCopyFile(g_batchSettingsPath, s.outputDirectory + wxFileName::GetPathSeparator() + "settings.ini", true,
                   &copyError)) {
    // What stopped the copy, in the system's or the object store's words.
    const wxString why = !copyError.empty() ? ": " + copyError : wxString(" (may not be writable)");
    Fail(wxString::Format("Failed to copy settings file to output folder %s", s.outputDirectory) + why + "\n");
  }
  wxString error;
  bool stopped = false;
  if (!MoveOutputsAside(
          backups, [] { return Batch::InterruptRequested(); }, &stopped, &error)) {
    if (stopped) FailInterruptedBeforeStart(inputCount);
    Fail(nv::EscapeControls(error) + "\n");
  }
}

// What a batch that runs out of memory beyond the reach of its own handlers leaves
// behind: its database and the cluster temp files of every worker in the temp folder,
// and its lock file.
void EndUncaughtOutOfMemoryOfBatch(const BatchSettings &s, const BatchContext &context, const ClusterJob *job,
                                   int threads) {
  std::vector<std::string> temps{std::string(Batch::DatabaseTempPath(context).utf8_str())};
  if (!VfsIsCloudPath(s.outputDirectory))
    temps.emplace_back(wxFileName(s.outputDirectory, OutputFolderLock::kFileName).GetFullPath().fn_str());
  const int workers = std::max(Batch::WorkerCountFor(threads, wxThread::GetCPUCount()), 1);
  for (int i = 0; job && i < workers; ++i) {
    for (bool vectors : {false, true}) temps.emplace_back(job->TempPath(i, vectors).utf8_str());
  }
  EndUncaughtOutOfMemory(temps);
}

void ConnectJobTable(JobTable *job) {
  if (g_jobId <= 0 || g_pgParams.empty()) return;
  job->SetUp(g_pgParams, [] { return Batch::InterruptRequested(); });
  wxString error;
  if (!job->Connect(g_pgParams, &error)) {
    // The batch goes on without job rows, but not without saying so.
    job->Abandon();
    if (!Batch::InterruptRequested()) {
      fputs(nv::EscapeControlsInLines(wxString::Format("PG connect error %s\n", error)).utf8_str(), stderr);
    }
  }
}

// The job table's last row, at 100 percent, of a batch that ran whole.
void ReportBatchDone(Batch *batch, JobTable *job) {
  if (!job->IsWanted()) return;
  wxString status, cancelledBy, error;
  bool noRow = false;
  batch->Progress(&status);
  if (!job->Update(g_jobId, status, 100, batch->GetInputsOpened(), batch->GetGigabytesRead(), false, &cancelledBy,
                   &error, &noRow)) {
    ReportJobUpdateError(error);
  } else if (noRow) {
    ReportNoJobRow();
  }
  job->Close();
}

// The interrupt tail: a signal that came while the last job row was written ends the
// run as an interrupted batch; so does one during the training, which runs under the
// batch's signal handling and stops before a member is written. Then the handlers and
// the locks are given back.
void TrainAndRelease(const Batch &batch, const BatchSettings &s, ClusterJob *job, const wxArrayString &inputs) {
  if (Batch::InterruptRequested()) FailIfIncomplete(batch, s);
  wxString error;
  const bool trained = RunClassifierTraining(s, g_globalMode, job, ProcessClassifier(), &error, inputs);
  if (Batch::InterruptRequested()) FailIfIncomplete(batch, s);
  if (!trained) Fail(error + "\n");
  ReleaseInterruptSignals();
  g_dbOutLock.Release();
  g_outputLock.Release();
}

}  // namespace

void RunBatch(const BatchSettings &settings, bool recurse, RecordingKindSet kinds) {
  // The batch, the settings copy its workers point into and its seams live until the
  // process ends, which never destroys them; held here so that they stay reachable.
  static BatchSettings *s = nullptr;
  static ProgramSeams *seams = nullptr;
  static Batch *batch = nullptr;
  s = new BatchSettings(settings);
  // Before any worker exists: a conversion that finds no memory is a shortage, not a
  // null text.
  UseCheckedConversion();
  {
    // For tests of a worker's memory shortage: the n-th log line of an output file fails.
    const char *fail = std::getenv("NV_FAIL_LOG_LINE");
    if (fail && atoi(fail) > 0) OutputFiler::FailLogLineAllocation(atoi(fail));
  }

  CheckBatchFolders(s);
  // The settings a classifier was trained with were forced as it was loaded.
  if (g_classifier && g_globalMode != 0) Fail("You must use \"Bats\" mode to use the bat classifiers.\n");
  if ((s->clusterMode == 1 || s->clusterMode == 2) && g_globalMode != 0) {
    const double span = 2.0 * (s->window.maxDuration / 1000.0 + s->window.maxGap);
    if (span >= static_cast<double>(ClusterWindowLimit(s->clusterWindowMode))) {
      Fail("Signal duration parameters over FFT window is too large\n");
    }
  }
  // Before the cluster job is set up: a clustering pass needs these values.
  RefuseOutsideUses(SettingPhase::kBeforeClusterSetUp, *s);
  seams = new ProgramSeams;
  if (s->clusterMode != 0) {
    wxString error;
    if (!seams->Cluster().SetUp(s, g_globalMode, g_tempDir, &error)) Fail(error + "\n");
    // A scan detects with its model's limits: the batch's metadata says so.
    if (s->clusterMode == 3) s->BuildSettingsJson(g_classifier);
  }
  // The outputs' values, refused here rather than found out at every detection as an
  // error of its input.
  RefuseOutsideUses(SettingPhase::kBeforeInputs, *s);

  // Listed before the output folder is touched, so a refusal of the inputs leaves it as it was.
  size_t unreadableFolders = 0;
  const wxArrayString inputs = BuildInputList(*s, recurse, kinds, &unreadableFolders);
  {
    wxString error;
    if (!CheckTrainingInputs(*s, seams->Cluster().Job(), inputs, &error)) Fail(error + "\n");
  }
  CheckDatabaseTarget(*s, inputs);
  // Every refusal comes before the output folder is touched, so it leaves the folder as
  // it was.
  CheckRequiredProjectFields();

  // From the temp database on, a signal ends the run with what it has done undone or
  // recorded, never half-way.
  HandleInterruptSignals();
  // The temp folder first: one that cannot take the database refuses the batch before
  // anything of the output folder is moved aside.
  RemoveStaleTempFiles(g_tempDir);
  BatchContext context = BatchContextOfProcess();
  {
    wxString error;
    g_pendingDatabase = Batch::OpenDatabase(context, &error);
    if (!g_pendingDatabase) Fail(error + "\n");
  }
  PrepareOutputFolder(*s, &context, inputs.size());

  // Read once: a value out of range is warned about when it is read.
  const int threads = WorkerThreads();
  EndUncaughtOutOfMemoryOfBatch(*s, context, seams->Cluster().Job(), threads);
  try {
    batch = new Batch(inputs, s, context, threads, seams->Seams(), std::move(g_pendingDatabase));
  } catch (const std::bad_alloc &) {
    // Before any worker existed (a worker's own shortage is the batch's to report).
    Fail("Not enough available computer memory.\n");
  }
  // A worker that starts and fails at once is a batch that ran out of memory: it is
  // drained and reported below.
  if (!batch->HasStartedWorkers()) {
    if (batch->IsOutOfMemory()) Fail("Not enough available computer memory.\n");
    if (batch->HasError()) Fail(wxJoin(batch->GetErrors(), '\n', '\0') + "\n");
  }
  JobTable job;
  ConnectJobTable(&job);
  // The batch runs over nothing, which would look like a quiet night. (Refused
  // sub-folders stand in the list as failed inputs; they are no recordings.)
  if (inputs.size() == unreadableFolders) {
    const wxString source = s->fileListPath.empty() ? s->inputDirectory : s->fileListPath;
    fputs(wxString::Format("No recordings found in %s (enabled: %s)\n", nv::EscapeControls(source),
                           EnabledInputTypes(kinds))
              .utf8_str(),
          stderr);
  }

  Poll(batch, &job);
  ReportAssumedTimeExpansion(*batch);

  // An aborted or incomplete batch never reports itself as done in the job table.
  FailIfIncomplete(*batch, *s, CutClustering(*s, seams->Cluster().Job()));
  ReportBatchDone(batch, &job);
  TrainAndRelease(*batch, *s, seams->Cluster().Job(), inputs);
}
