#pragma once
// The command line of one process: every option's value, scanned by the fixed rules
// (exact, case-sensitive, value options need a following argument).

#include <wx/arrstr.h>
#include <wx/string.h>

#include "batch/ClusterOptions.h"

struct CommandLineOptions : ClusterOptions {
  // Set when an argument began with "--" and matched no option: the caller prints
  // the usage text and ends with status -1.
  bool unknownOption = false;
  wxString unknownText;

  wxString fileList;

  wxString dbOut;
  wxString db2sql;
  wxString db2pg;
  wxString query2sql;
  wxString query2pg;
  wxString del2sql;
  wxString del2pg;
  wxString pgParams;
  long userId = 0;
  long tenant = 0;
  wxString dbEmail;
  wxString dbUuid;
  wxString dbNickname;
  wxString dbReadAccess = "*";
  wxString dbWriteAccess = "*";
  long dbProgress = -1;

  wxString batch;
  wxString form;
  wxString guano;
  wxString classifier;

  wxString awsEmail;
  wxString awsUuid;
  wxString awsNonce;
  wxString awsRegion;
  bool awsEmailGiven = false, awsUuidGiven = false, awsNonceGiven = false, awsRegionGiven = false;
  long awsJobId = -1;
  bool awsMaxConnGiven = false;
  long awsMaxConn = 2;  // active HTTP handles, always within 1..64
};

// Scans the arguments after the program name. Stops at the first unknown "--" option.
CommandLineOptions ParseCommandLine(const wxArrayString &args);

// The lines printed on standard error for an unknown option or when no mode is given.
const char *UsageText();

// True when the database modes' identity rule holds: a user id without organisation
// identity, or an organisation id and e-mail with tenant and user id both 0.
bool IdentityRuleMet(const CommandLineOptions &o);
