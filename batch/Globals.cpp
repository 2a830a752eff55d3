#include "batch/Globals.h"

wxString g_tempDir;
wxFileConfig *g_config = nullptr;
int g_globalMode = 0;
wxString g_batchSettingsPath;
wxString g_dbOutPath;
wxString g_pgParams;
long g_jobId = -1;
