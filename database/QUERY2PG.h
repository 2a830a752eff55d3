#pragma once
// Runs a JSON query on a server and prints its rows as CSV through the output form of
// the query's type (its header line alone when there are none; a column the query did
// not return is empty). The session is pinned before anything is sent (UTF-8, ISO dates,
// standard string literals) and made read-only once the caller's account numbers are
// known, and the SELECT goes as one parameterless statement of the extended protocol,
// which carries a single statement only. Rows are read one at a time and written as
// they arrive, so a result of any size is never held.
//
// Each row's line is made by a plan decided once per query: a cell no returned column
// can reach is fixed text, a text cell that shows one column's text unchanged (or a
// path's file or folder part) is copied from the server's bytes, and only the other
// cells go through forms reduced to the fields the query returns. A form whose group
// column could be reached is printed through the whole forms for every row.

#include <memory>
#include <string>
#include <vector>

#include <wx/stream.h>

#include "database/DatabaseRunner.h"
#include "foundation/Timestamp.h"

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

  // False: every row goes through the whole forms, as the plan must print them.
  static void UsePlan(bool use);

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
  // How one cell of the output line is made.
  struct Cell {
    // INTEGER and FLOAT print a number from the server's text when the text is one
    // whose trip through the forms provably gives it back; otherwise the row is
    // filled whole and the cell is its field's.
    // TIME_PART is a part of a date-time column's value, read once per row for all
    // its parts through the same steps as the forms take, without the row's record.
    enum Kind { FIXED, TEXT, FILE_PART, FOLDER_PART, FIELD, INTEGER, FLOAT, TIME_PART } kind = FIXED;
    int column = -1;                      // TEXT, FILE_PART, FOLDER_PART, INTEGER, FLOAT, TIME_PART
    bool required = false;                // INTEGER, FLOAT: the input field's
    size_t time = 0;                      // TIME_PART: its entry in times_
    std::string text;                     // FIXED, in UTF-8
    MetaFormField *field = nullptr;       // FIELD, INTEGER, FLOAT, TIME_PART: its copy in the reduced output form
    const MetaFormField *rest = nullptr;  // FIELD: its copy in the form without the direct cells
    std::string made;                     // TIME_PART: its bytes for its time's text of generation `madeFor`
    long madeFor = -1;
  };
  // A date-time column whose parts are TIME_PART cells, as the current row holds it.
  struct TimeColumn {
    int column = -1;
    bool required = false;  // the input field's
    bool readable = false;  // the row's metadata would hold a time
    Timestamp time;         // as the output form reads it back
    // Rows often repeat a time: the last text read, whether it could be read, and a
    // count that changes with the text.
    std::string text;
    bool null = false, read = false;
    long generation = -1;
  };
  // True when the number cell can be printed from the server's text.
  static bool NumberReadsBack(const Cell &cell, pg_result *result, int row);
  // Reads the row's time of the column; false when the row must be filled whole (the
  // forms would say why the text is no time).
  bool ReadTime(TimeColumn &time, pg_result *result, int row) const;
  // ReadTime, unless the row's text is the last one read.
  bool ReadTimeOnce(TimeColumn &time, pg_result *result, int row) const;
  void MapColumns();
  // Decides cells_; false when a row must go through the whole forms.
  bool PlanCells();
  // The row's metadata as the forms' fields of the returned columns write it.
  void FillRecord(pg_result *result, int row, const std::vector<MetaFormField *> &fields,
                  const std::vector<MetaForm *> &forms, GuanoMetadata &record);
  void RenderRow(pg_result *result, int row);
  void RenderPlannedRow(pg_result *result, int row);
  // Writes the lines gathered so far.
  void Flush();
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

  bool planned_ = false;
  bool needRecord_ = false;  // some FIELD cell, or a column whose conversion may fail
  bool hasNumbers_ = false;  // some INTEGER or FLOAT cell
  std::vector<Cell> cells_;
  std::vector<TimeColumn> times_;
  std::vector<std::unique_ptr<MetaForm>> reducedIn_;  // in the order of forms_
  std::vector<MetaForm *> reducedInOrder_;
  std::vector<MetaFormField *> reducedFields_;  // per column: its copied field, or nullptr
  std::unique_ptr<MetaForm> reducedOut_;
  std::vector<MetaFormField *> restFields_;  // reducedFields_ without the number cells' columns
  std::unique_ptr<MetaForm> restOut_;        // reducedOut_ without the number cells
  std::string lines_;                        // rows not yet written
  long pendingRows_ = 0;
};
