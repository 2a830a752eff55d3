#include "batch/BatchSeams.h"

#include "autoid/ClassifierBase.h"
#include "batch/BatchSettings.h"
#include "batch/OutputGPS.h"

bool CloudJobLogin(wxString *error) {
  *error = "The cloud job login is not available in this version";
  return false;
}

bool SetUpClustering(BatchSettings *, wxString *error) {
  *error = "Clustering is not available in this version";
  return false;
}

wxArrayString ReviewedClassLabels() { return wxArrayString(); }

bool ClusterProgress(wxString *, int *) { return false; }

bool RunClusterStages(Batch *, wxString *error) {
  *error = "Clustering is not available in this version";
  return true;
}

bool WriteGpsOutput(Batch *batch, wxString *error) { return WriteGpsFile(batch, error); }

bool WriteIdSummary(BatchTextWriter &, wxString *error) {
  *error = "The ID summary is not available in this version";
  return false;
}

bool RunClassifierTraining(const BatchSettings &settings, wxString *error) {
  const bool calls = settings.clusterAutoIdCalls && settings.clusterMode != 0;
  const bool pass = settings.clusterAutoIdPass && settings.clusterMode != 0;
  const bool roc = !settings.clusterAutoIdRoc.empty() && settings.clusterAutoIdRoc != "none" && g_classifier &&
                   g_classifier->GetVersion() >= 2;
  if (!calls && !pass && !roc) return true;
  *error = "Classifier training is not available in this version";
  return false;
}
