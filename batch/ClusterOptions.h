#pragma once
// The cluster options of the command line, from "--clusterfilter" to "--clusterenable":
// the command line's options hold them as parsed and the batch settings record carries
// them on as they are, so they are declared once, here.

#include <wx/arrstr.h>
#include <wx/string.h>

struct ClusterOptions {
  bool clusterFilter = false;
  bool clusterUseKmeans = false;
  bool clusterAutoIdCalls = false;
  bool clusterAutoIdPass = false;
  bool clusterOutputCluster = false;
  wxString clusterAutoIdRoc;
  wxString clusterUseCsv;
  wxString clusterUseNvc;
  bool clusterEnableGiven = false;
  wxArrayString clusterEnable;
};
