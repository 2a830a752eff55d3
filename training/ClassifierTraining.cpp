#include "training/ClassifierTraining.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <wx/filename.h>
#include <wx/thread.h>

#include "autoid/Classifier4.h"
#include "batch/Batch.h"
#include "batch/BatchSettings.h"
#include "batch/InputFile.h"
#include "batch/InputList.h"
#include "batch/ModuleSettings.h"
#include "storage/Vfs.h"
#include "training/AutoIdCallsBuilder.h"
#include "training/AutoIdPassBuilder.h"
#include "training/AutoIdRocBuilder.h"
#include "training/ClusterJob.h"

TrainingSettings TrainingSettingsFromBatch(const BatchSettings &settings, int globalMode, const ClusterModel *model) {
  TrainingSettings t;
  t.globalMode = globalMode;
  t.outputDirectory = settings.outputDirectory;
  t.inputDirectory = settings.inputDirectory;
  t.limits = ZcSegmenterLimitsFromBatch(settings);
  t.threads = std::max(1, wxThread::GetCPUCount());
  t.out = stdout;
  t.stopped = &Batch::InterruptRequested;
  if (model)
    for (int i = 0; i < model->GetClassCount(); ++i)
      t.classes.push_back(i < model->GetNameCount() ? model->GetName(i) : wxString());
  return t;
}

namespace {

// An option that cannot apply to this batch is said so and left out; the batch's own
// outputs stand.
void Skipped(const char *option, const char *why) {
  fputs(wxString::Format("%s is not used: %s\n", option, why).utf8_str(), stderr);
}

}  // namespace

bool CheckTrainingInputs(const BatchSettings &settings, const ClusterJob *clusterJob, const wxArrayString &inputs,
                         wxString *error) {
  if (!settings.clusterAutoIdCalls && !settings.clusterAutoIdPass) return true;
  const ClusterJob *job = settings.clusterMode != 0 ? clusterJob : nullptr;
  // An unlabelled batch only says that the options are not used.
  const bool labelled = job && (settings.clusterMode == 2 || job->Model().HasPairwise());
  if (!labelled) return true;
  const char *option = settings.clusterAutoIdCalls ? "--clusterautoidcalls" : "--clusterautoidpass";
  for (size_t i = 0; i < inputs.size(); ++i) {
    const wxFileName name(inputs[i]);
    if (settings.clusterAutoIdCalls && !IsAcceptedInput(name.GetExt(), {RecordingKind::kZc})) {
      *error = wxString::Format(
          "%s needs zero-crossing inputs (its templates are made from their points): %s is "
          "not one",
          option, inputs[i]);
      return false;
    }
    const InputFile input(inputs[i], &settings, static_cast<int>(i));
    if (input.relativeFolder.empty()) {
      *error = wxString::Format(
          "%s needs the inputs sorted into one folder per class below the input folder: %s is "
          "in no such folder",
          option, inputs[i]);
      return false;
    }
  }
  return true;
}

bool RunClassifierTraining(const BatchSettings &settings, int globalMode, ClusterJob *clusterJob,
                           const ClassifierInUse &classifier, wxString *error, const wxArrayString &inputs) {
  const bool roc = !settings.clusterAutoIdRoc.empty() && settings.clusterAutoIdRoc != "none";
  if (!settings.clusterAutoIdCalls && !settings.clusterAutoIdPass && !roc) return true;
  ClusterJob *job = settings.clusterMode != 0 ? clusterJob : nullptr;
  // The members name classes; an unlabelled model's names are its clusters, which
  // would train a classifier of "cluster.003"s. A labelled model comes from cluster
  // mode 2, or is read for a scan.
  const bool labelled = job && job->Model().HasPairwise();
  const char *unlabelled = !job
                               ? "there is no cluster model (cluster mode 0)"
                               : "the cluster model is not labelled (cluster mode 2, or a labelled model to scan with)";
  const bool members = (settings.clusterAutoIdCalls || settings.clusterAutoIdPass) && labelled;
  const bool matrix = roc && classifier.IsSecondGen();
  TrainingSettings training;
  if (members) {
    training = TrainingSettingsFromBatch(settings, globalMode, &job->Model());
    std::vector<wxString> folders;  // each class folder's path below the input folder
    for (size_t i = 0; i < inputs.size(); ++i) {
      const InputFile input(inputs[i], &settings, static_cast<int>(i));
      if (input.relativeFolder.empty()) continue;
      training.inputFolders.push_back(LastPathComponent(input.relativeFolder));
      folders.push_back(input.relativeFolder);
    }
    training.rowsWritten = job->RowsWritten();
    training.detections = job->Model().DetectionCount();
    // The members carry their names as ASCII bytes; a name the classifier would read
    // back as other characters is refused before anything is written.
    for (const wxString &name : training.classes) {
      if (IsPrintableAscii(name)) continue;
      wxString folder = name;
      for (size_t i = 0; i < folders.size(); ++i)
        if (training.inputFolders[i] == name) {
          folder = folders[i];
          break;
        }
      *error = wxString::Format(
          "Class %s is not printable ASCII, as the names of a classifier package are: rename folder %s and its MANUAL "
          "ID labels",
          name, folder);
      return false;
    }
  }
  // Each member is moved aside by its own write, once the new one is whole. A step that
  // refuses moves aside the earlier members still under their names, so a refusal
  // leaves no older member beside this batch's cluster.nvc for a package to take with it.
  struct Earlier {
    wxString path;
    struct stat st;
    bool there;
  };
  std::vector<Earlier> earlier;
  for (const auto &m :
       {std::make_pair(members && settings.clusterAutoIdCalls, "calls.dat"),
        std::make_pair(members && settings.clusterAutoIdPass, "pass.dat"), std::make_pair(matrix, "matrix.dat")}) {
    if (!m.first) continue;
    Earlier e;
    e.path = settings.outputDirectory + wxFileName::GetPathSeparator() + m.second;
    e.there = stat(e.path.fn_str(), &e.st) == 0;
    earlier.push_back(e);
  }
  auto refuse = [&earlier, error](const wxString &why) {
    *error = why;
    // A training cut by a signal wrote nothing: the earlier members keep their names.
    if (Batch::InterruptRequested()) return false;
    for (const Earlier &e : earlier) {
      struct stat now;
      // A member this batch wrote stays: the step failed after it.
      if (!e.there || stat(e.path.fn_str(), &now) != 0 || now.st_ino != e.st.st_ino || now.st_dev != e.st.st_dev)
        continue;
      wxString reason;
      if (!VfsMoveAside(e.path, &reason)) {
        *error += wxString::Format("\nFailed to move %s out of the way: %s", e.path, reason);
      }
    }
    return false;
  };
  if ((settings.clusterAutoIdCalls || settings.clusterAutoIdPass) && !labelled) {
    if (settings.clusterAutoIdCalls) Skipped("--clusterautoidcalls", unlabelled);
    if (settings.clusterAutoIdPass) Skipped("--clusterautoidpass", unlabelled);
  } else if (members) {
    // One reading of the table for both members; how much of it named a class is said
    // once, before either is built.
    const TrainingTable table(training);
    if (!table.IsOk()) return refuse(table.GetError());
    if (!PrintRowsUsed(training.out, table.UsedRows(), table.RowCount(), error)) return refuse(*error);
    if (settings.clusterAutoIdCalls) {
      const AutoIdCallsBuilder calls(training, table);
      if (!calls.IsOk()) return refuse(calls.GetError());
    }
    if (settings.clusterAutoIdPass) {
      const AutoIdPassBuilder pass(training, table);
      if (!pass.IsOk()) return refuse(pass.GetError());
    }
  }
  if (roc) {
    if (!classifier.IsSecondGen()) {
      Skipped("--clusterautoidroc", "no cluster-based classifier is loaded");
    } else {
      const AutoIdRocBuilder builder(TrainingSettingsFromBatch(settings, globalMode, nullptr),
                                     settings.clusterAutoIdRoc, *classifier.secondGen);
      if (!builder.IsOk()) return refuse(builder.GetError());
    }
  }
  return true;
}
