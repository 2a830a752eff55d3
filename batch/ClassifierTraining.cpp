/*
 * Runs the classifier-training builders after a batch, and only when the calls, pass or ROC option
 * asks for one. The calls and pass builders share one TrainingSettings whose classes come from the
 * cluster job's model, and they run only when that model is labelled. The ROC builder runs only
 * when the process's classifier is the second-generation one. An option that cannot apply is
 * reported on standard error and skipped without failing. A failing builder stops the run at once
 * with its error, in the order calls, pass, ROC.
 */
#include "batch/ClassifierTraining.h"

#include <algorithm>

#include <wx/thread.h>

#include "autoid/Classifier4.h"
#include "batch/AutoIdCallsBuilder.h"
#include "batch/AutoIdPassBuilder.h"
#include "batch/AutoIdRocBuilder.h"
#include "batch/BatchSeams.h"
#include "batch/BatchSettings.h"
#include "batch/ClusterJob.h"
#include "batch/ZcSegmenterLimits.h"

TrainingSettings TrainingSettingsFromBatch(const BatchSettings &settings, const ClusterModel *model) {
  TrainingSettings t;
  t.outputDirectory = settings.outputDirectory;
  t.inputDirectory = settings.inputDirectory;
  t.limits = ZcSegmenterLimitsFromBatch(settings);
  // std::max keeps at least one pass thread whatever the processor count reports.
  t.threads = std::max(1, wxThread::GetCPUCount());
  t.out = stdout;
  // With 4 classes and 3 names the classes are the 3 names then an empty one; with no model the
  // list stays empty.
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

bool RunClassifierTraining(const BatchSettings &settings, wxString *error) {
  // An empty value and "none" both leave ROC off.
  const bool roc = !settings.clusterAutoIdRoc.empty() && settings.clusterAutoIdRoc != "none";
  if (!settings.clusterAutoIdCalls && !settings.clusterAutoIdPass && !roc) return true;
  // Cluster mode 0 means no job is looked at, so it counts as unlabelled even when a job is set.
  ClusterJob *job = settings.clusterMode != 0 ? GetClusterJob() : nullptr;
  // The members name classes; an unlabelled model's names are its clusters, which
  // would train a classifier of "cluster.003"s. A labelled model comes from cluster
  // mode 2, or is read for a scan.
  const bool labelled = job && job->Model().HasPairwise();
  const char *unlabelled = !job ? "there is no cluster model (cluster mode 0)"
                                : "the cluster model is not labelled (cluster mode 2, or a labelled model to scan with)";
  if (settings.clusterAutoIdCalls || settings.clusterAutoIdPass) {
    // Classes come from the model only when it is labelled, so an unlabelled model never lends its
    // cluster names.
    const TrainingSettings training = TrainingSettingsFromBatch(settings, labelled ? &job->Model() : nullptr);
    if (settings.clusterAutoIdCalls) {
      if (!labelled) {
        Skipped("--clusterautoidcalls", unlabelled);
      } else {
        // Only constructing the builder and checking IsOk is needed here.
        const AutoIdCallsBuilder calls(training);
        if (!calls.IsOk()) {
          *error = calls.GetError();
          return false;
        }
      }
    }
    if (settings.clusterAutoIdPass) {
      if (!labelled) {
        Skipped("--clusterautoidpass", unlabelled);
      } else {
        const AutoIdPassBuilder pass(training);
        if (!pass.IsOk()) {
          *error = pass.GetError();
          return false;
        }
      }
    }
  }
  if (roc) {
    // A first-generation classifier, or none, skips ROC.
    if (!g_secondGenClassifier || g_classifier != g_secondGenClassifier) {
      Skipped("--clusterautoidroc", "no cluster-based classifier is loaded");
    } else {
      // No model is passed, so these settings carry no classes.
      const AutoIdRocBuilder builder(TrainingSettingsFromBatch(settings, nullptr), settings.clusterAutoIdRoc,
                                     *g_secondGenClassifier);
      if (!builder.IsOk()) {
        *error = builder.GetError();
        return false;
      }
    }
  }
  return true;
}
