#include "output/OutputFiler.h"

#include <cerrno>
#include <new>

#include <wx/thread.h>

#include "autoid/ClassifierBase.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/IdTable.h"
#include "batch/InputFile.h"
#include "batch/SharedLock.h"
#include "batch/Worker.h"
#include "foundation/CloudPath.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/Utf8Text.h"
#include "storage/Vfs.h"
#include "storage/VirtualTempFile.h"

namespace {

// Wide, so that a line is made without the framework's narrow-to-wide conversion, whose
// failed allocation would hand back no text at all.
const wchar_t kLogOk[] = L"OK         : ";
const wchar_t kLogError[] = L"ERROR      : ";
const wchar_t kLogNoise[] = L"NOISE      : ";
const wchar_t kLogNoiseKeep[] = L"NOISE(KEEP): ";
const wchar_t kLogDuplicate[] = L"DUPLICATE? : ";

std::atomic<int> g_logLineFailure{0};

// The path as log.txt shows it: one line whatever the name holds.
wxString LogLine(const wchar_t *tag, const wxString &path) {
  if (g_logLineFailure.load(std::memory_order_relaxed) > 0 && g_logLineFailure.fetch_sub(1) == 1)
    throw std::bad_alloc();
  wxString line(tag);
  line += nv::EscapeControls(path);
  line += L"\r\n";
  return line;
}

// More outputs than this sharing one name leave the last without one.
constexpr int kDuplicateLetters = 26;

}  // namespace

void OutputFiler::FailLogLineAllocation(int n) { g_logLineFailure.store(n); }

FiledOutput::FiledOutput() = default;
FiledOutput::~FiledOutput() = default;

OutputFiler::OutputFiler(Worker *worker, const BatchSettings *settings, const char *keySuffix)
    : worker_(worker), settings_(settings), suffix_(keySuffix) {}

bool OutputFiler::Open(FiledOutput *out, InputFile *input, const wxString &folder, const wxString &base,
                       const wxString &alt, const wxString &extension, const wxString &refusal,
                       const OutputNames *longNames) const {
  Batch *batch = worker_->GetBatch();
  out->duplicateOf.clear();
  out->failure.clear();
  out->tookLongName = false;
  bool opened = false;
  wxString reason = refusal;
  int error = 0;
  {
    wxMutexLocker hold(SharedLock());
    out->finalName.Assign(folder + base + extension);
    out->altName.Assign(folder + alt + extension);
    bool claimed = false;
    if (longNames && reason.empty()) {
      out->claim = ClaimPath(out->finalName);
      claimed = out->claim.isNew;
      if (!claimed) {
        out->finalName.Assign(folder + longNames->base + longNames->extension);
        out->altName.Assign(folder + longNames->alt + longNames->extension);
        out->tookLongName = true;
      }
    }
    const wxFileName dir = wxFileName::DirName(out->finalName.GetPath());
    errno = 0;
    if (!VfsMkdir(dir, 0755, wxPATH_MKDIR_FULL) && !wxDirExists(dir.GetFullPath())) {
      error = errno;
      if (reason.empty()) reason = VfsErrorText(error);
    }
    batch->CleanOutputFolder(dir.GetFullPath());
    out->file.reset();
    if (reason.empty() && !claimed && !ClaimFreeName(&out->finalName, &out->claim, &out->duplicateOf)) {
      reason = wxString::Format("no free name: %d files already share it", kDuplicateLetters);
    }
    if (reason.empty()) {
      const wxString path = out->finalName.GetFullPath();
      out->cloud = VfsIsCloudPath(path);
      out->file.reset(new VirtualTempFile(path));
      opened = out->file->IsOpened();
      if (!opened) {
        reason = out->file->GetLastError();
        error = out->file->GetLastErrno();
      }
    }
  }
  if (opened) return true;
  out->file.reset();
  batch->WriteLog(LogLine(kLogError, out->finalName.GetFullPath()));
  ++input->errors;
  batch->OutputLost(out->finalName.GetFullPath(), reason, error);
  return false;
}

bool OutputFiler::WroteAll(const FiledOutput &out, int64_t result, size_t n) const {
  // A local temp file answers 1 for a complete write; a cloud one the byte count.
  if (out.cloud ? result == static_cast<int64_t>(n) : result == 1) return true;
  // The file itself is counted lost when it is settled.
  if (Batch::IsNoRoom(out.file->GetLastErrno())) worker_->GetBatch()->Abort(false);
  return false;
}

bool OutputFiler::IsNoise(int count, int channel) const {
  if (count < settings_->minCalls) return true;
  return worker_->GetBatch()->GetContext().classifier.IsActive() &&
         worker_->GetSegmentMetadata(channel).Get("QB|Noctivagrant|Auto ID") == "Noise";
}

void OutputFiler::Discard(FiledOutput *out) {
  if (out->file) out->file->Discard();
  out->file.reset();
}

void OutputFiler::WithdrawKept(InputFile *input) {
  Batch *batch = worker_->GetBatch();
  for (const wxString &path : kept_) {
    {
      wxMutexLocker hold(SharedLock());
      VfsRemoveFile(path);
    }
    batch->WriteLog(LogLine(kLogError, path));
    if (input) ++input->errors;
  }
  kept_.clear();
}

OutputClaim OutputFiler::ClaimPath(const wxFileName &name) const {
  OutputClaim claim;
  claim.path = worker_->StoredPath(name.GetFullPath());
  claim.id = worker_->GetBatch()->GetPathTable().Intern(settings_->outputDriveLabel + "*" + claim.path, claim.key,
                                                        claim.isNew);
  return claim;
}

bool OutputFiler::ClaimFreeName(wxFileName *name, OutputClaim *claim, wxString *duplicateOf) const {
  *claim = ClaimPath(*name);
  if (claim->isNew) return true;
  // Taken by an earlier output of this batch (two inputs that map to one name): this
  // one steps aside. The suffix ends in a letter, so the name's timestamp still reads.
  *duplicateOf = name->GetFullPath();
  const wxString stem = name->GetName();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    wxFileName candidate(*name);
    candidate.SetName(stem + "_dup" + letter);
    *claim = ClaimPath(candidate);
    if (claim->isNew) {
      *name = candidate;
      return true;
    }
  }
  return false;
}

bool OutputFiler::Settle(FiledOutput *out, Fate fate, int tag, int channel, InputFile *input, GuanoMetadata &outputMeta,
                         std::atomic<int> &written, std::atomic<int> &scrubbed) const {
  Batch *batch = worker_->GetBatch();
  const wxString finalPath = out->finalName.GetFullPath();
  wxString log;
  bool kept = false;
  wxFileName keptName = out->finalName;
  OutputClaim claim = out->claim;
  wxString duplicateOf = out->duplicateOf;

  // A file that ends up nowhere is a lost output: said, with its reason, and counted.
  wxString lostPath, lostReason;
  int lostErrno = 0;
  auto lose = [&](const wxString &path, const wxString &reason, int error) {
    lostPath = path;
    lostReason = reason;
    lostErrno = error;
  };

  if (fate == kFailed) {
    // A file with a failed write is incomplete: it is not shown as a result.
    if (out->failure.empty())
      lose(finalPath, out->file->GetLastError(), out->file->GetLastErrno());
    else
      lose(finalPath, out->failure, 0);
    out->file->Discard();
    log = LogLine(kLogError, finalPath);
    ++input->errors;
  } else if (fate == kMoveToNoise) {
    wxFileName moved(out->finalName);
    moved.AppendDir("NOISE");
    bool done = false, sourceLeft = false;
    wxString reason;
    int error = 0;
    {
      wxMutexLocker hold(SharedLock());
      const wxFileName dir = wxFileName::DirName(moved.GetPath());
      VfsMkdir(dir, 0755, wxPATH_MKDIR_FULL);
      batch->CleanOutputFolder(dir.GetFullPath());
      OutputClaim movedClaim;
      if (!ClaimFreeName(&moved, &movedClaim, &duplicateOf)) {
        reason = wxString::Format("no free name: %d files already share it", kDuplicateLetters);
      } else if (!out->file->Commit()) {
        reason = out->file->GetLastError();
        error = out->file->GetLastErrno();
      } else {
        errno = 0;
        done = VfsRenameFile(finalPath, moved.GetFullPath(), true, &sourceLeft, &reason);
        if (done) {
          claim = movedClaim;
          keptName = moved;
        } else {
          error = errno;
          // Left where it was committed, it is no noise folder's file: it goes.
          VfsRemoveFile(finalPath);
        }
      }
    }
    if (done && sourceLeft) {
      // Moved, but the store kept the first copy as well: kept, and said as an error.
      kept = true;
      log = LogLine(kLogError, finalPath);
      ++scrubbed;
      ++input->errors;
    } else if (done) {
      kept = true;
      log = LogLine(kLogNoiseKeep, finalPath);
      ++scrubbed;
    } else {
      lose(moved.GetFullPath(), reason, error);
      log = LogLine(kLogError, moved.GetFullPath());
      ++input->errors;
    }
  } else if (fate == kDropAsNoise) {
    out->file->Discard();
    log = LogLine(kLogNoise, finalPath);
    ++scrubbed;
  } else {
    bool sourceLeft = false;
    // A tag that arrived after the segment opened names the file.
    wxFileName tagged(out->altName);
    if (tag != 0) {
      wxString name = tagged.GetFullName();
      name.Replace("|", wxString(wxUniChar(64 + tag)));
      tagged.SetFullName(name);
      // Claimed only now: the earlier inputs of the folder claim theirs first.
      if (tagged.GetFullPath() != finalPath) batch->WaitForEarlierNames(*input, -1);
    }
    {
      wxMutexLocker hold(SharedLock());
      kept = out->file->Commit();
      if (!kept) lose(finalPath, out->file->GetLastError(), out->file->GetLastErrno());
      if (kept && tag != 0) {
        if (tagged.GetFullPath() != finalPath) {
          OutputClaim taggedClaim;
          wxString taggedDuplicate;
          if (ClaimFreeName(&tagged, &taggedClaim, &taggedDuplicate) &&
              VfsRenameFile(finalPath, tagged.GetFullPath(), true, &sourceLeft)) {
            keptName = tagged;
            claim = taggedClaim;
            duplicateOf = taggedDuplicate;
          }
        }
      }
    }
    // A rename that left the first copy behind is kept under its new name but is no
    // plain success: the store now holds the output twice.
    log = LogLine(kept && !sourceLeft ? kLogOk : kLogError, keptName.GetFullPath());
    if (kept) ++written;
    if (!kept || sourceLeft) ++input->errors;
  }
  out->file.reset();

  if (kept && !duplicateOf.empty()) batch->WriteLog(LogLine(kLogDuplicate, duplicateOf));
  batch->WriteLog(log);
  if (!lostPath.empty()) batch->OutputLost(lostPath, lostReason, lostErrno);
  if (!kept) return false;
  kept_.push_back(keptName.GetFullPath());

  const wxString fileName = keptName.GetFullName();
  const wxString id = wxString::Format("%ld", static_cast<long>(claim.id));
  outputMeta.Set("QB|*FILE", fileName);
  outputMeta.Set("QB|*PATH", claim.path);
  outputMeta.Set("QB|*DRIVELABEL", settings_->outputDriveLabel);
  outputMeta.Set("QB|*PATHID", id);
  outputMeta.Set("QB|*PATHMD5", claim.key);
  GuanoMetadata &segment = worker_->GetSegmentMetadata(channel);
  segment.Set("QB|*OUTFILE", fileName);
  segment.Set("QB|*OUTFILE" + suffix_, fileName);
  segment.Set("QB|*OUTPATH" + suffix_, claim.path);
  segment.Set("QB|*OUTPATHID" + suffix_, id);
  segment.Set("QB|*OUTPATHMD5" + suffix_, claim.key);
  return true;
}
