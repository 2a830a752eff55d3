#include "output/OutputFiler.h"

#include <wx/thread.h>

#include "autoid/ClassifierBase.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/IdTable.h"
#include "batch/InputFile.h"
#include "batch/SharedLock.h"
#include "batch/Worker.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/CloudPath.h"
#include "storage/Vfs.h"
#include "storage/VirtualTempFile.h"

namespace {

const char kLogOk[] = "OK         : ";
const char kLogError[] = "ERROR      : ";
const char kLogNoise[] = "NOISE      : ";
const char kLogNoiseKeep[] = "NOISE(KEEP): ";
const char kLogDuplicate[] = "DUPLICATE? : ";

wxString LogLine(const char *tag, const wxString &path) { return tag + path + "\r\n"; }

}  // namespace

FiledOutput::FiledOutput() = default;
FiledOutput::~FiledOutput() = default;

OutputFiler::OutputFiler(Worker *worker, const BatchSettings *settings, const char *keySuffix)
    : worker_(worker), settings_(settings), suffix_(keySuffix) {}

bool OutputFiler::Open(FiledOutput *out, InputFile *input, const wxString &folder, const wxString &base,
                       const wxString &alt, const wxString &extension, bool allowed) const {
  out->duplicateOf.clear();
  bool opened = false;
  {
    wxMutexLocker hold(SharedLock());
    out->finalName.Assign(folder + base + extension);
    out->altName.Assign(folder + alt + extension);
    VfsMkdir(wxFileName::DirName(out->finalName.GetPath()), 0755, wxPATH_MKDIR_FULL);
    out->file.reset();
    if (allowed && ClaimFreeName(&out->finalName, &out->claim, &out->duplicateOf)) {
      const wxString path = out->finalName.GetFullPath();
      out->cloud = VfsIsCloudPath(path);
      out->file.reset(new VirtualTempFile(path));
      opened = out->file->IsOpened();
    }
  }
  if (opened) return true;
  out->file.reset();
  worker_->GetBatch()->WriteLog(LogLine(kLogError, out->finalName.GetFullPath()));
  ++input->errors;
  return false;
}

bool OutputFiler::WroteAll(const FiledOutput &out, int64_t result, size_t n) const {
  // A local temp file answers 1 for a complete write; a cloud one the byte count.
  return out.cloud ? result == static_cast<int64_t>(n) : result == 1;
}

bool OutputFiler::IsNoise(int count, int channel) const {
  if (count < settings_->minCalls) return true;
  return g_classifier && g_classifier->IsConfigured() &&
         worker_->GetSegmentMetadata(channel).Get("QB|Noctivagrant|Auto ID") == "Noise";
}

OutputClaim OutputFiler::ClaimPath(const wxFileName &name) const {
  OutputClaim claim;
  claim.path = Worker::StoredPath(name.GetFullPath());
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

bool OutputFiler::Settle(FiledOutput *out, Fate fate, int tag, int channel, InputFile *input,
                         GuanoMetadata &outputMeta, std::atomic<int> &written, std::atomic<int> &scrubbed) const {
  Batch *batch = worker_->GetBatch();
  const wxString finalPath = out->finalName.GetFullPath();
  wxString log;
  bool kept = false;
  wxFileName keptName = out->finalName;
  OutputClaim claim = out->claim;
  wxString duplicateOf = out->duplicateOf;

  if (fate == kFailed) {
    // A file with a failed write is incomplete: it is not shown as a result.
    out->file->Discard();
    log = LogLine(kLogError, finalPath);
    ++input->errors;
  } else if (fate == kMoveToNoise) {
    wxFileName moved(out->finalName);
    moved.AppendDir("NOISE");
    bool done = false, sourceLeft = false;
    {
      wxMutexLocker hold(SharedLock());
      VfsMkdir(wxFileName::DirName(moved.GetPath()), 0755, wxPATH_MKDIR_FULL);
      OutputClaim movedClaim;
      if (ClaimFreeName(&moved, &movedClaim, &duplicateOf) && out->file->Commit()) {
        done = VfsRenameFile(finalPath, moved.GetFullPath(), true, &sourceLeft);
        if (done) {
          claim = movedClaim;
          keptName = moved;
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
      log = LogLine(kLogError, moved.GetFullPath());
      ++input->errors;
    }
  } else if (fate == kDropAsNoise) {
    out->file->Discard();
    log = LogLine(kLogNoise, finalPath);
    ++scrubbed;
  } else {
    bool sourceLeft = false;
    {
      wxMutexLocker hold(SharedLock());
      kept = out->file->Commit();
      if (kept && tag != 0) {
        // A tag that arrived after the segment opened names the file.
        wxFileName tagged(out->altName);
        wxString name = tagged.GetFullName();
        name.Replace("|", wxString(wxUniChar(64 + tag)));
        tagged.SetFullName(name);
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
  if (!kept) return false;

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
