#include "database/DatabaseModes.h"

const char *const kDatabaseModesMissing = "database modes are not available in this version";

namespace {

class MissingRunner : public DatabaseRunner {
public:
  bool IsDone() override { return true; }
  bool IsSuccess() override { return false; }
  wxString GetStatus() override { return kDatabaseModesMissing; }
};

}  // namespace

bool RunDb2Sql(wxInputStream &, wxOutputStream &, const DatabaseIdentity &, wxString *error) {
  *error = kDatabaseModesMissing;
  return false;
}

DatabaseRunner *StartDb2Pg(const wxString &, const wxString &, const DatabaseIdentity &) {
  return new MissingRunner;
}

bool BuildQuerySql(const wxString &, const DatabaseIdentity &, wxString *, wxString *error) {
  *error = kDatabaseModesMissing;
  return false;
}

DatabaseRunner *StartQuery2Pg(wxOutputStream &, const wxString &, const wxString &, const DatabaseIdentity &) {
  return new MissingRunner;
}

bool RunBatchDel2Sql(wxOutputStream &, const wxString &, const DatabaseIdentity &) { return false; }

DatabaseRunner *StartBatchDel2Pg(const wxString &, const wxString &, const DatabaseIdentity &) {
  return new MissingRunner;
}
