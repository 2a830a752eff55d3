#pragma once
// Runs a JSON query on a server and prints its rows as CSV through the output form of
// the query's type (its header line alone when there are none; a column the query did
// not return is empty). The session is pinned before anything is sent (UTF-8, ISO dates,
// standard string literals) and made read-only once the caller's account numbers are
// known, and the SELECT goes as one parameterless statement of the extended protocol,
// which carries a single statement only. Rows are read one at a time and written as
// they arrive, so a result of any size is never held.

#include <string>
#include <vector>

#include <wx/stream.h>

#include "database/DatabaseRunner.h"

struct pg_result;
class GuanoMetadata;
class MetaForm;
class MetaFormField;

class QUERY2PG : public DatabaseRunner {
public:
  // The output stream is not owned. A connection string beginning "CREATE" loses those
  // six characters (nothing is created). Set-up failures end the runner without a thread.
  QUERY2PG(wxOutputStream &out, const wxString &query, const wxString &conn, long tenant, long userId,
           const wxString &orgId, const wxString &email, const wxString &nickname, const wxString &readAccess,
           const wxString &writeAccess);
  ~QUERY2PG() override;

  long RowsWritten() const { return rows_; }

  // Shows the user of a row by nickname, else e-mail, in the user-id column; the
  // input folder is split into the batch's input directory and the folder below it.
  static void FixUserFields(GuanoMetadata &record);

protected:
  ExitCode Entry() override;

private:
  struct Column {
    std::string key;        // a metadata key, or empty
    std::string folderKey;  // for path keys: where the folder part goes
    MetaFormField *field = nullptr;
  };
  void MapColumns();
  void RenderRow(pg_result *result, int row);
  // The output form's header, once, before the first row or alone.
  void WriteHeader();
  // False once the output has not taken a text whole.
  bool WriteText(const wxString &text);

  wxOutputStream &out_;
  std::string sql_, queryType_;
  std::vector<wxString> labels_, tables_;
  int timezone_ = 0;
  long rows_ = 0;
  bool headerWritten_ = false;
  bool writeFailed_ = false;
  std::vector<Column> columns_;
  std::vector<MetaForm *> forms_;  // copied into each row's record, in order
  MetaForm *output_ = nullptr;
};
