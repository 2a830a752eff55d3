/*
 * Runs one query on the server and writes its rows as CSV lines to the output stream. The
 * constructor connects, resolves the account, makes the session read-only, turns the query into
 * SQL and sends it, then starts a thread that runs Entry. Entry maps each result column to a
 * metadata key or a form field (MapColumns), then decides a cell plan once (PlanCells). Each row
 * is then drawn either by RenderPlannedRow from that plan or by RenderRow through the whole forms.
 * Planned lines gather in lines_ and go out in chunks through Flush, while the header and
 * unplanned rows are written at once, so MapColumns must run before PlanCells and both before any
 * row.
 */
#include "database/QUERY2PG.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <libpq-fe.h>

#include "database/QUERY2SQL.h"
#include "database/ResolveOrgAndUser.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/MetaForm.h"
#include "foundation/MetaFormField.h"
#include "foundation/MetaFormSelection.h"
#include "foundation/TextNumber.h"

namespace {

// A result column found by its label and table, stored under a metadata key; path columns also
// name a key for their folder part.
struct KeyColumn {
  const char *label, *table, *key, *folderKey;
};
// Columns matching no entry here are looked up in kTableForms instead, by their label as a field
// of the table's form.
const KeyColumn kKeyColumns[] = {
    {"Path", "nv_recordings", "QB|*INFILE", "QB|*INFOLDER"},
    {"Path", "nv_recordings_fs", "QB|*OUTFILEFS", "QB|*OUTFOLDER"},
    {"Path", "nv_recordings_zc", "QB|*OUTFILEZC", "QB|*OUTFOLDER"},
    {"NOTE", "nv_notes", "Note", nullptr},
    {"NOTE", "nv_notes_batch", "Note", nullptr},
    {"PATHMD5", "nv_recordings", "QB|*INPATHMD5", nullptr},
    {"PATHMD5", "nv_recordings_fs", "QB|*OUTPATHMD5FS", nullptr},
    {"PATHMD5", "nv_recordings_zc", "QB|*OUTPATHMD5ZC", nullptr},
    {"uuid", "nvorgs_source", "QB|*ORGID", nullptr},
    {"uuid", "nvorgs_review", "QB|*REVIEWORGID", nullptr},
    {"email", "nvusers_source", "QB|*EMAIL", nullptr},
    {"email", "nvusers_review", "QB|*REVIEWEMAIL", nullptr},
    {"nickname", "nvusers_source", "QB|*NICKNAME", nullptr},
    {"nickname", "nvusers_review", "QB|*REVIEWNICKNAME", nullptr},
    {"Fingerprint", "nv_batches", "QB|*BATCHFINGERPRINT", nullptr},
};

// Maps a table name to the form whose field of a column's label receives that column's value.
struct TableForm {
  const char *table;
  int form;
};
const TableForm kTableForms[] = {
    {"nv_batches", FORM_NV_BATCHES}, {"nv_profiles", FORM_NV_PROFILES}, {"nv_recordings", FORM_NV_RECORDINGS},
    {"nv_autoids", FORM_NV_AUTOIDS}, {"nv_clusters", FORM_NV_CLUSTERS}, {"nv_reviews", FORM_NV_REVIEWS},
};

// An object-store key stored without its marker: an account id of 36 characters
// (digits, lower-case letters, dashes at 9, 14, 19 and 24) and a '/'.
bool IsBareCloudPath(const wxString &v) {
  // Example: a 36-character id followed by "/rec/a.wav" passes; fewer than 37 characters, or
  // anything but '/' at index 36, fails.
  if (v.length() < 37 || v[36] != '/') return false;
  for (size_t i = 0; i < 36; ++i) {
    const wxUniChar c = v[i];
    // Zero-based indexes 8, 13, 18 and 23 are the 9th, 14th, 19th and 24th characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      return false;
    }
  }
  return true;
}

// Read once per query in Entry; UsePlan changes it for queries that start later.
std::atomic<bool> gUsePlan{true};

// Lines are gathered and written in pieces of about this size.
const size_t kWriteChunk = 256 * 1024;

// The cell rule of CsvQuoteCell on UTF-8 bytes: the rule's characters are ASCII, so
// the bytes of a quoted text are those of the quoted bytes.
void AppendCsvCell(std::string &line, const char *text, size_t length) {
  // The scan stops at the first character that needs quoting.
  bool quote = false;
  for (size_t i = 0; i < length && !quote; ++i) {
    const char c = text[i];
    quote = c == '"' || c == ',' || c == '\r' || c == '\n';
  }
  if (!quote) {
    line.append(text, length);
    return;
  }
  // Each '"' is doubled inside the quotes: a"b becomes "a""b".
  line += '"';
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '"') line += '"';
    line += text[i];
  }
  line += '"';
}

void AppendUtf8(std::string &line, const wxString &text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  line.append(bytes.data(), bytes.length());
}

// IsBareCloudPath on the server's bytes: the pattern is ASCII, so 37 bytes that match
// are 37 characters.
bool IsBareCloudPathBytes(const char *v, size_t length) {
  // Same test as IsBareCloudPath, byte by byte, so the planned path and FillRecord agree on which
  // values get the "/@" marker.
  if (length < 37 || v[36] != '/') return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = v[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      return false;
    }
  }
  return true;
}

// A number field whose value passes unscaled and unbounded.
bool IsPlainNumberField(const MetaFormField &f) {
  // Only scale 1 with min at minus infinity and max at plus infinity counts, so the form neither
  // rescales nor clamps the value.
  return f.scale == 1.0 && std::isinf(f.min) && f.min < 0 && std::isinf(f.max) && f.max > 0;
}

// An integer text the forms give back unchanged: no sign but '-', no leading zero,
// no "-0", and at most 15 digits, so that its trip through a double is exact.
bool IsPlainInteger(const char *v, size_t length) {
  // Callers pass a length of at least 1: NumberReadsBack handles the empty case before calling.
  const size_t start = v[0] == '-' ? 1 : 0;
  const size_t digits = length - start;
  // Examples: "007" and "-0" fail here; 15 digits reach at most 999999999999999, below 2^53, so
  // the double holds it exactly.
  if (digits < 1 || digits > 15 || (v[start] == '0' && (digits > 1 || start == 1))) return false;
  for (size_t i = start; i < length; ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

// A decimal text (optional '-', digits, optional fraction and exponent) whose value is
// a normal double well inside the range: "%.15g" of it reads back to the same text, so
// the forms print it as "%.15g" prints it here.
bool IsPlainDecimal(const char *v, size_t length) {
  // The 64-byte limit keeps the text within the 65-byte buffer below.
  if (length > 64) return false;
  size_t i = v[0] == '-' ? 1 : 0;
  auto digitsFrom = [&](size_t from) {
    while (i < length && v[i] >= '0' && v[i] <= '9') ++i;
    return i > from;
  };
  if (!digitsFrom(i)) return false;
  // A '.' must be followed by a digit: "1." fails, and ".5" already failed because digits must
  // come first.
  if (i < length && v[i] == '.' && (++i, !digitsFrom(i))) return false;
  if (i < length && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < length && (v[i] == '+' || v[i] == '-')) ++i;
    if (!digitsFrom(i)) return false;
  }
  // Anything left over, as in "1.5x", "NaN" or "Infinity", rejects the text.
  if (i != length) return false;
  char text[65];
  memcpy(text, v, length);
  text[length] = '\0';
  const double x = std::fabs(nv::StrtodC(text, nullptr));
  // Zero, or a magnitude strictly between 1e-300 and 1e300, so very small and very large values go
  // through the forms.
  return x == 0.0 || (x > 1e-300 && x < 1e300);
}

// A number cell from a text IsPlainInteger or IsPlainDecimal took.
void AppendNumber(std::string &line, bool integer, const char *v, size_t length) {
  // Integers are copied as sent; decimals are reprinted, so "1.50" becomes "1.5" and "2e3" becomes
  // "2000".
  if (integer) {
    line.append(v, length);
    return;
  }
  char text[65];
  memcpy(text, v, length);
  text[length] = '\0';
  char out[64];
  const int n = nv::FormatCBytes(out, sizeof out, "%.15g", nv::StrtodC(text, nullptr));
  // A failed or truncated format appends nothing, leaving the cell empty.
  if (n > 0 && static_cast<size_t>(n) < sizeof out) line.append(out, static_cast<size_t>(n));
}

// A copy of a field's definition, without its value or Default (rows are filled
// without defaults).
std::unique_ptr<MetaFormField> CopyField(const MetaFormField &f) {
  // Only the definition is copied; the copy starts with no value, so each row's value must be set
  // on it.
  auto c = std::make_unique<MetaFormField>();
  c->type = f.type;
  c->readonly = f.readonly;
  c->inherit = f.inherit;
  c->hidden = f.hidden;
  c->required = f.required;
  c->internal = f.internal;
  c->min = f.min;
  c->max = f.max;
  c->scale = f.scale;
  c->key = f.key;
  c->label = f.label;
  c->description = f.description;
  c->units = f.units;
  c->optionValues = f.optionValues;
  c->optionLabels = f.optionLabels;
  wxString error;
  // The sub key goes through SetSubKey so the copy gets the same sub-key kind and date part as the
  // original.
  c->SetSubKey(f.GetSubKey(), &error);
  return c;
}

// Keys FixUserFields reads or writes: a cell of one of them is never copied.
const char *const kFixedUpKeys[] = {"QB|*NICKNAME",    "QB|*EMAIL",        "QB|*USERID", "QB|*REVIEWNICKNAME",
                                    "QB|*REVIEWEMAIL", "QB|*REVIEWUSERID", "QB|*INDIR",  "QB|*INFOLDER",
                                    "QB|*FOLDER",      "QB|*OUTFOLDER"};

// Linear compare against the ten keys of kFixedUpKeys.
bool IsFixedUpKey(const wxString &key) {
  for (const char *k : kFixedUpKeys)
    if (key == k) return true;
  return false;
}

// The nickname wins over the e-mail: nickname empty and e-mail "x" puts "x" in the user key; both
// source keys are then emptied. With both empty the user key is left as it is.
void MoveUser(GuanoMetadata &record, const wxString &nicknameKey, const wxString &emailKey, const wxString &userKey) {
  const wxString nickname = record.Get(nicknameKey), email = record.Get(emailKey);
  if (nickname.empty() && email.empty()) return;
  record.Set(userKey, nickname.empty() ? email : nickname);
  record.Set(emailKey, wxString());
  record.Set(nicknameKey, wxString());
}

}  // namespace

QUERY2PG::QUERY2PG(wxOutputStream &out, const wxString &query, const wxString &conn, long tenant, long userId,
                   const wxString &orgId, const wxString &email, const wxString &nickname, const wxString &readAccess,
                   const wxString &writeAccess)
    : DatabaseRunner("Initializing..."), out_(out) {
  tenant_ = tenant;
  userId_ = userId;
  // Only the six characters of "CREATE" are dropped; the rest is used as the connection
  // parameters.
  const wxString params = conn.StartsWith("CREATE") ? conn.Mid(6) : conn;
  // After the account lookup the session cannot change data, whatever reaches it.
  if (!Connect(params, PrepareQuerySession) || !ResolveAccount(orgId, email, nickname, false) || !MakeReadOnly())
    return;
  // The account values feed the translation along with the query text.
  const QUERY2SQL q(query, tenant_, userId_, orgId, email, readAccess, writeAccess);
  if (!q.IsOk()) {
    Stop(q.GetError());
    return;
  }
  const wxString text = q.GetSql();
  const wxScopedCharBuffer sql = text.utf8_str();
  // The SQL is kept as UTF-8 bytes in sql_ for the send below.
  sql_.assign(sql.data(), sql.length());
  labels_ = q.GetLabels();
  tables_ = q.GetTables();
  queryType_ = q.GetQueryType();
  timezone_ = q.GetTimezone();
  // Sent without waiting for results; zero parameters still use the extended protocol, so only one
  // statement runs. Entry collects the results.
  if (!PQsendQueryParams(conn_, sql_.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    Stop("Unable to send query: " + PgMessage(PQerrorMessage(conn_)));
    return;
  }
  StartThread("Unable to start the query thread");
}

// Joining first keeps the thread from using the connection or the stream after the object is gone.
QUERY2PG::~QUERY2PG() { JoinThread(); }

// Chooses the input forms and the output form from the query type, then gives each result column
// either a metadata key or a form field.
void QUERY2PG::MapColumns() {
  static const struct {
    const char *type;
    std::vector<int> forms;
    int output;
  } kTypes[] = {
      {"autoid",
       {FORM_NV_PROFILES, FORM_NV_RECORDINGS, FORM_NV_BATCHES, FORM_NV_AUTOIDS, FORM_NV_REVIEWS},
       FORM_AUTOID_CSV},
      {"cluster",
       {FORM_NV_PROFILES, FORM_NV_RECORDINGS, FORM_NV_BATCHES, FORM_NV_CLUSTERS, FORM_NV_REVIEWS},
       FORM_CLUSTER_CSV},
      {"meta", {FORM_NV_PROFILES, FORM_NV_RECORDINGS, FORM_NV_REVIEWS}, FORM_META_CSV},
      {"batch", {FORM_NV_BATCHES}, FORM_BATCH_CSV},
  };
  // A query type matching no entry leaves output_ null, so no header or row is written.
  for (const auto &t : kTypes) {
    if (queryType_ != t.type) continue;
    for (int f : t.forms)
      if (MetaForm *form = SelectedMetaForm(f)) forms_.push_back(form);
    output_ = SelectedMetaForm(t.output);
  }
  for (size_t i = 0; i < labels_.size(); ++i) {
    Column c;
    // A label without a table gets an empty table name, which matches no entry, so that column
    // gets neither key nor field and is skipped.
    const wxString &label = labels_[i], &table = i < tables_.size() ? tables_[i] : wxString();
    for (const KeyColumn &k : kKeyColumns) {
      if (label != k.label || table != k.table) continue;
      c.key = k.key;
      if (k.folderKey) c.folderKey = k.folderKey;
    }
    // A field is looked up only for columns without a key.
    if (c.key.empty()) {
      for (const TableForm &tf : kTableForms) {
        if (table != tf.table) continue;
        if (MetaForm *form = SelectedMetaForm(tf.form)) c.field = form->FindField(label);
      }
    }
    // One Column per label, so columns_[i] describes result column i.
    columns_.push_back(c);
  }
}

wxThread::ExitCode QUERY2PG::Entry() {
  // Without single-row mode the rows come in one result, which is rendered the same.
  PQsetSingleRowMode(conn_);
  MapColumns();
  // A false plan makes every row go through RenderRow.
  planned_ = gUsePlan && PlanCells();
  bool failed = false;
  // Results are read until libpq returns null, and each one is cleared, even after an error.
  while (PGresult *r = PQgetResult(conn_)) {
    const ExecStatusType st = PQresultStatus(r);
    // In single-row mode each row comes as PGRES_SINGLE_TUPLE and the set ends with a
    // PGRES_TUPLES_OK of zero rows, so one loop covers both.
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
      // After a failed write the rest is only drained: nobody would see it.
      if (!failed && !writeFailed_)
        for (int row = 0; row < PQntuples(r); ++row) planned_ ? RenderPlannedRow(r, row) : RenderRow(r, row);
    } else if (st != PGRES_EMPTY_QUERY && !failed) {
      // Only the first error sets the status; later results are drained unread.
      failed = true;
      const wxString missing = MissingTablesText(r);
      status_ = missing.empty() ? PgMessage(PQresultErrorMessage(r)) : missing;
    }
    PQclear(r);
  }
  // Buffered planned rows go out first; WriteHeader then writes only when no row wrote it, for a
  // query without rows.
  Flush();
  // A query without rows still says which columns it has.
  if (!failed) WriteHeader();
  out_.Sync();
  // A failure on Sync also counts as a write failure.
  if (out_.GetLastError() == wxSTREAM_WRITE_ERROR) writeFailed_ = true;
  if (!failed && writeFailed_) {
    failed = true;
    status_ = "Unable to write the rows";
  }
  if (!failed) status_.clear();
  Finish(!failed);
  return 0;
}

void QUERY2PG::FillRecord(PGresult *result, int row, const std::vector<MetaFormField *> &fields,
                          const std::vector<MetaForm *> &forms, GuanoMetadata &record) {
  // Only columns present both in the plan and the result are read.
  const int n = std::min(static_cast<int>(columns_.size()), PQnfields(result));
  for (int i = 0; i < n; ++i) {
    const Column &c = columns_[i];
    MetaFormField *field = fields[i];
    // Columns with neither key nor field add nothing to the record.
    if (c.key.empty() && !field) continue;
    // A NULL becomes empty text.
    wxString value = PQgetisnull(result, row, i) ? wxString()
                                                 : nv::TextFromUtf8(PQgetvalue(result, row, i),
                                                                    static_cast<size_t>(PQgetlength(result, row, i)));
    if (!c.key.empty()) {
      if (!c.folderKey.empty()) {
        // Example: "a/b/c.wav" puts "a/b" under the folder key and "c.wav" under the key; without
        // any '/', the folder is empty and the value stays whole.
        if (IsBareCloudPath(value)) value = "/@" + value;
        // A backslash is a letter of a local name, and store keys had theirs made "/".
        const size_t cut = value.find_last_of('/');
        record.Set(c.folderKey, cut == wxString::npos ? wxString() : value.Left(cut));
        if (cut != wxString::npos) value = value.Mid(cut + 1);
      }
      record.Set(c.key, value);
    } else {
      wxString error;
      // A value the field refuses is reported on stderr and the field is cleared, so its cell
      // comes out empty.
      if (!field->SetValue(value, &error)) {
        fputs(wxString::Format("Error setting form field from query %s\n", error).utf8_str(), stderr);
        field->Clear();
      } else if (field->type == MetaFormField::TYPE_DATETIME && field->HasValue()) {
        // Date-time values are given the query's time zone.
        field->SetDateTimeZone(timezone_);
      }
    }
  }
  // The forms write their fields into the record in the order given, and FixUserFields then
  // reworks the user and folder keys.
  for (MetaForm *form : forms) form->ToMetadata(record);
  FixUserFields(record);
}

void QUERY2PG::RenderRow(PGresult *result, int row) {
  // Without an output form no row is drawn.
  if (!output_) return;
  GuanoMetadata record;
  // Every database form starts each row empty, so no value of an earlier row or a
  // default such as "now" shows where the query asked for nothing.
  for (MetaForm *form : forms_) {
    wxMutexLocker lock(form->GetLock());
    for (const auto &field : form->fields) field->Clear();
  }
  std::vector<MetaFormField *> fields;
  // fields runs parallel to columns_, so FillRecord sets the forms' own fields.
  for (const Column &c : columns_) fields.push_back(c.field);
  FillRecord(result, row, fields, forms_, record);
  // Without defaults: a column the query did not return stays empty (no "now" for a
  // timestamp it never asked for).
  const wxString values = output_->FillCsvValues(record, false);
  WriteHeader();
  // An empty value line is neither written nor counted.
  if (values.empty()) return;
  // This path writes at once, so it counts rows_ here instead of through pendingRows_.
  if (WriteText(values)) ++rows_;
}

void QUERY2PG::UsePlan(bool use) { gUsePlan = use; }

// Builds cells_ and reduced copies of the forms; only the fields of returned columns are copied.
bool QUERY2PG::PlanCells() {
  if (!output_) return false;
  // The forms' fields of the returned columns, copied in form order; a field of a form
  // that writes nothing into the row is still set, for its conversion messages.
  std::vector<const MetaFormField *> originals;
  reducedFields_.assign(columns_.size(), nullptr);
  // sources begins with forms_; a table form owning a column's field but absent from forms_ is
  // added after them and writes nothing into the row.
  std::vector<MetaForm *> sources = forms_;
  for (const Column &c : columns_) {
    if (!c.field) continue;
    bool known = false;
    for (MetaForm *form : sources)
      for (const auto &f : form->fields) known = known || f.get() == c.field;
    if (!known) {
      for (const TableForm &tf : kTableForms)
        if (MetaForm *form = SelectedMetaForm(tf.form))
          for (const auto &f : form->fields)
            if (f.get() == c.field && std::find(sources.begin(), sources.end(), form) == sources.end())
              sources.push_back(form);
    }
  }
  // writers[k] counts the sources that may set written[k]; a count of 1 means the key has a single
  // source.
  std::vector<wxString> written;  // keys the row's metadata may hold before FixUserFields
  std::vector<int> writers;
  auto write = [&](const wxString &key) {
    for (size_t k = 0; k < written.size(); ++k)
      if (written[k] == key) return static_cast<void>(++writers[k]);
    written.push_back(key);
    writers.push_back(1);
  };
  auto writerCount = [&](const wxString &key) {
    for (size_t k = 0; k < written.size(); ++k)
      if (written[k] == key) return writers[k];
    return 0;
  };
  // Each key column writes its key, and a path column also its folder key.
  for (const Column &c : columns_) {
    if (c.key.empty()) continue;
    write(c.key);
    if (!c.folderKey.empty()) write(c.folderKey);
  }
  std::vector<bool> writes(columns_.size(), false);  // the column's field reaches the row
  std::vector<bool> mayFail(columns_.size(), false);
  // Each source gets a reduced form; several columns naming one field share one copy, and
  // reducedFields_[i] points to column i's copy.
  for (MetaForm *form : sources) {
    const bool formWrites = std::find(forms_.begin(), forms_.end(), form) != forms_.end();
    auto reduced = std::make_unique<MetaForm>();
    for (const auto &f : form->fields) {
      bool returned = false;
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].field != f.get()) continue;
        if (!returned) reduced->fields.push_back(CopyField(*f));
        returned = true;
        reducedFields_[i] = reduced->fields.back().get();
        writes[i] = formWrites;
        // Only text converts whatever the server sends; another type may say why not.
        if (f->type != MetaFormField::TYPE_TEXT || !formWrites) mayFail[i] = true;
      }
      // A field counts as one writer even when several columns name it.
      if (returned && formWrites) write(f->key);
    }
    // Only writing forms are passed to FillRecord; reducedIn_ owns every reduced form.
    if (formWrites) reducedInOrder_.push_back(reduced.get());
    reducedIn_.push_back(std::move(reduced));
  }
  auto has = [&](const char *key) { return writerCount(key) > 0; };
  // Whether a key can hold a value after FixUserFields: the two folder keys are always emptied
  // there, and the user, input-directory and folder keys come from the keys MoveUser and the
  // folder split read.
  auto reachable = [&](const wxString &key) {
    if (key == "QB|*INFOLDER" || key == "QB|*OUTFOLDER") return false;
    if (key == "QB|*USERID") return has("QB|*USERID") || has("QB|*NICKNAME") || has("QB|*EMAIL");
    if (key == "QB|*REVIEWUSERID")
      return has("QB|*REVIEWUSERID") || has("QB|*REVIEWNICKNAME") || has("QB|*REVIEWEMAIL");
    if (key == "QB|*INDIR") return has("QB|*INDIR") || has("QB|*INFOLDER");
    if (key == "QB|*FOLDER") return has("QB|*FOLDER") || (has("QB|*INDIR") && has("QB|*INFOLDER"));
    return writerCount(key) > 0;
  };
  // The one source of a key: a column, and whether it is a form field's text.
  auto onlySource = [&](const wxString &key, bool folder, int *column) {
    if (writerCount(key) != 1) return false;
    for (size_t i = 0; i < columns_.size(); ++i) {
      const Column &c = columns_[i];
      const bool split = !c.folderKey.empty();
      if (folder ? (split && c.folderKey == key) : c.key == key) {
        *column = static_cast<int>(i);
        // A split column's key holds only the file part, so it is not that column's whole text.
        return folder || !split;
      }
    }
    return false;
  };
  auto reducedOut = std::make_unique<MetaForm>();
  const MetaFormGroup *previous = nullptr;
  // Consecutive fields of one group make a single cell, opened by the first of them.
  for (const auto &fp : output_->fields) {
    const MetaFormField &f = *fp;
    const MetaFormGroup *group = f.group;
    const bool opens = !group || group != previous;
    previous = group;
    if (!opens) continue;
    Cell cell;
    if (group) {
      // If any member of a group could get a value, planning gives up and every row goes through
      // the whole forms.
      for (const auto &member : output_->fields)
        if (member->group == group && reachable(member->key)) return false;
      AppendUtf8(cell.text, CsvQuoteCell("{}"));
      cells_.push_back(cell);
      continue;
    }
    // An unreachable field stays FIXED with empty text, an empty cell in every row.
    if (!reachable(f.key)) {
      cells_.push_back(cell);
      continue;
    }
    const bool plainText = f.type == MetaFormField::TYPE_TEXT && f.GetSubKeyKind() == MetaFormField::SUBKEY_NONE;
    int column = -1;
    // The key's one writer is a column whose text goes into it unchanged, so the server's bytes
    // are the cell.
    if (plainText && !IsFixedUpKey(f.key) && onlySource(f.key, false, &column)) {
      cell.kind = Cell::TEXT;
    } else if (plainText && !IsFixedUpKey(f.key) && writerCount(f.key) == 1) {
      // The file part of a path, or a form field's text.
      for (size_t i = 0; i < columns_.size(); ++i) {
        const Column &c = columns_[i];
        if (c.key == f.key && !c.folderKey.empty()) cell.kind = Cell::FILE_PART, column = static_cast<int>(i);
        const MetaFormField *r = reducedFields_[i];
        if (r && writes[i] && r->key == f.key && r->type == MetaFormField::TYPE_TEXT &&
            r->GetSubKeyKind() == MetaFormField::SUBKEY_NONE) {
          int uses = 0;
          for (const MetaFormField *o : reducedFields_) uses += o == r;
          if (uses == 1) cell.kind = Cell::TEXT, column = static_cast<int>(i);
        }
      }
    } else if (plainText && f.key == "QB|*INDIR" && !has("QB|*INDIR") && onlySource("QB|*INFOLDER", true, &column)) {
      // Without the batch's input directory the folder of the path is shown whole.
      cell.kind = Cell::FOLDER_PART;
    }
    const bool number = (f.type == MetaFormField::TYPE_INTEGER || f.type == MetaFormField::TYPE_FLOAT) &&
                        f.GetSubKeyKind() == MetaFormField::SUBKEY_NONE && IsPlainNumberField(f);
    if (cell.kind == Cell::FIXED && number && !IsFixedUpKey(f.key) && writerCount(f.key) == 1) {
      // One column's field of the same kind writes the key, and no other cell reads it.
      int readers = 0;
      for (const auto &o : output_->fields) readers += o->key == f.key;
      for (size_t i = 0; i < columns_.size() && readers == 1; ++i) {
        const MetaFormField *r = reducedFields_[i];
        if (!r || !writes[i] || r->key != f.key || r->type != f.type ||
            r->GetSubKeyKind() != MetaFormField::SUBKEY_NONE || !IsPlainNumberField(*r))
          continue;
        int uses = 0;
        for (const MetaFormField *o : reducedFields_) uses += o == r;
        if (uses != 1) continue;
        // The input field's required flag decides whether an empty value lets the number print
        // directly.
        cell.kind = f.type == MetaFormField::TYPE_INTEGER ? Cell::INTEGER : Cell::FLOAT;
        cell.required = r->required;
        column = static_cast<int>(i);
      }
    }
    if (cell.kind == Cell::FIXED && f.GetSubKeyKind() == MetaFormField::SUBKEY_DATETIME && !IsFixedUpKey(f.key) &&
        writerCount(f.key) == 1) {
      // One column's date-time field writes the key, and only date-time parts read it.
      bool partsOnly = true;
      for (const auto &o : output_->fields)
        if (o->key == f.key && o->GetSubKeyKind() != MetaFormField::SUBKEY_DATETIME) partsOnly = false;
      for (size_t i = 0; i < columns_.size() && partsOnly; ++i) {
        const MetaFormField *r = reducedFields_[i];
        if (!r || !writes[i] || r->key != f.key || r->type != MetaFormField::TYPE_DATETIME ||
            r->GetSubKeyKind() != MetaFormField::SUBKEY_NONE)
          continue;
        int uses = 0;
        for (const MetaFormField *o : reducedFields_) uses += o == r;
        if (uses != 1) continue;
        cell.kind = Cell::TIME_PART;
        column = static_cast<int>(i);
        // Every part of one date-time column shares one TimeColumn, so its text is parsed once per
        // row.
        cell.time = times_.size();
        for (size_t t = 0; t < times_.size(); ++t)
          if (times_[t].column == column) cell.time = t;
        if (cell.time == times_.size()) {
          TimeColumn time;
          time.column = column;
          time.required = r->required;
          times_.push_back(time);
        }
      }
    }
    cell.column = column;
    // These kinds keep a copy of the output field: FIXED to print through the reduced form, the
    // others for rows filled whole.
    if (cell.kind == Cell::FIXED || cell.kind == Cell::INTEGER || cell.kind == Cell::FLOAT ||
        cell.kind == Cell::TIME_PART) {
      reducedOut->fields.push_back(CopyField(f));
      cell.field = reducedOut->fields.back().get();
    }
    // Every cell still FIXED here prints from the row's record, so each row needs one.
    if (cell.kind == Cell::FIXED) {
      cell.kind = Cell::FIELD;
      needRecord_ = true;
    }
    cells_.push_back(cell);
  }
  reducedOut_ = std::move(reducedOut);
  // The form and fields a row uses when its number cells print from the server's text.
  restFields_ = reducedFields_;
  restOut_ = std::make_unique<MetaForm>();
  for (Cell &cell : cells_) {
    if (cell.kind == Cell::INTEGER || cell.kind == Cell::FLOAT || cell.kind == Cell::TIME_PART) {
      // Only INTEGER and FLOAT cells make RenderPlannedRow check numbers; time parts are checked
      // through times_.
      hasNumbers_ = hasNumbers_ || cell.kind != Cell::TIME_PART;
      restFields_[static_cast<size_t>(cell.column)] = nullptr;
      // Failures of these columns are caught by NumberReadsBack or ReadTime instead.
      mayFail[static_cast<size_t>(cell.column)] = false;
    } else if (cell.kind == Cell::FIELD) {
      restOut_->fields.push_back(CopyField(*cell.field));
      cell.rest = restOut_->fields.back().get();
    }
  }
  // A column whose conversion may fail still needs the record each row, so its message is printed
  // as the forms would.
  for (bool m : mayFail) needRecord_ = needRecord_ || m;
  return true;
}

bool QUERY2PG::ReadTime(TimeColumn &time, PGresult *result, int row) const {
  const size_t length = static_cast<size_t>(PQgetlength(result, row, time.column));
  // A NULL or empty time reads as no time; it passes unless the input field is required.
  if (PQgetisnull(result, row, time.column) || length == 0) {
    time.readable = false;
    return !time.required;
  }
  // The input field's conversion, its zone, the text it writes into the metadata and
  // the output form's reading of that text.
  Timestamp value;
  // Both timestamps start from epoch 0 before parsing.
  value.SetEpoch(0);
  if (!value.ParseDateTime(nv::TextFromUtf8(PQgetvalue(result, row, time.column), length))) return false;
  value.SetTzOffset(timezone_);
  time.time.SetEpoch(0);
  // readable is false when the ISO text does not parse back, and the row still passes: its parts
  // print empty.
  time.readable = time.time.ParseDateTime(value.IsoString());
  return true;
}

bool QUERY2PG::ReadTimeOnce(TimeColumn &time, PGresult *result, int row) const {
  const bool null = PQgetisnull(result, row, time.column);
  const char *v = PQgetvalue(result, row, time.column);
  const size_t length = static_cast<size_t>(PQgetlength(result, row, time.column));
  // Same NULL flag and same bytes as the last row gives the cached answer without parsing.
  if (time.generation >= 0 && null == time.null && time.text.size() == length &&
      memcmp(time.text.data(), v, length) == 0)
    return time.read;
  time.null = null;
  time.text.assign(v, length);
  // A new generation makes each TIME_PART cell rebuild its text; three rows with the same time
  // parse once and build each part once.
  ++time.generation;
  time.read = ReadTime(time, result, row);
  return time.read;
}

bool QUERY2PG::NumberReadsBack(const Cell &cell, PGresult *result, int row) {
  const char *v = PQgetvalue(result, row, cell.column);
  const size_t length = static_cast<size_t>(PQgetlength(result, row, cell.column));
  // NULL or empty passes unless the input field is required.
  if (PQgetisnull(result, row, cell.column) || length == 0) return !cell.required;
  return cell.kind == Cell::INTEGER ? IsPlainInteger(v, length) : IsPlainDecimal(v, length);
}

void QUERY2PG::RenderPlannedRow(PGresult *result, int row) {
  // One number that fails, or one time that must go through the forms, fills the row whole.
  bool numbersRead = true;
  if (hasNumbers_)
    for (const Cell &cell : cells_)
      if ((cell.kind == Cell::INTEGER || cell.kind == Cell::FLOAT) && !NumberReadsBack(cell, result, row))
        numbersRead = false;
  for (TimeColumn &time : times_)
    if (numbersRead && !ReadTimeOnce(time, result, row)) numbersRead = false;
  if (!numbersRead || needRecord_) {
    GuanoMetadata record;
    // The copies are cleared so no value of an earlier row survives.
    for (MetaFormField *f : reducedFields_)
      if (f) f->Clear();
    // With numbersRead the number and time columns are skipped, and restOut_ prints only the FIELD
    // cells; otherwise the full reduced forms are filled.
    FillRecord(result, row, numbersRead ? restFields_ : reducedFields_, reducedInOrder_, record);
    (numbersRead ? restOut_ : reducedOut_)->FromMetadata(record, false);
  }
  // The header is written straight to the stream before this row is buffered, so it always
  // precedes the rows.
  WriteHeader();
  bool first = true;
  for (Cell &cell : cells_) {
    if (!first) lines_ += ',';
    first = false;
    switch (cell.kind) {
      case Cell::FIXED: lines_ += cell.text; break;
      case Cell::TEXT: {
        const char *v = PQgetvalue(result, row, cell.column);
        // A NULL arrives from libpq as an empty string, giving an empty cell.
        AppendCsvCell(lines_, v, static_cast<size_t>(PQgetlength(result, row, cell.column)));
        break;
      }
      case Cell::FILE_PART:
      case Cell::FOLDER_PART: {
        const char *v = PQgetvalue(result, row, cell.column);
        const size_t length = static_cast<size_t>(PQgetlength(result, row, cell.column));
        const bool bare = IsBareCloudPathBytes(v, length);
        // Example: "x/y/z.wav" gives file "z.wav" and folder "x/y"; a bare store key gets "/@"
        // before its folder, as FillRecord does. Without a '/', the file is the whole text and the
        // folder cell is empty.
        const char *cut = static_cast<const char *>(memrchr(v, '/', length));
        if (cell.kind == Cell::FILE_PART) {
          const char *file = cut ? cut + 1 : v;
          // A file part never holds the marker, which only comes before the folder.
          AppendCsvCell(lines_, file, length - static_cast<size_t>(file - v));
        } else if (cut) {
          std::string folder = bare ? "/@" : "";
          folder.append(v, static_cast<size_t>(cut - v));
          AppendCsvCell(lines_, folder.data(), folder.size());
        }
        break;
      }
      case Cell::FIELD:
        AppendUtf8(lines_, CsvQuoteCell((numbersRead ? cell.rest : cell.field)->ValueToString()));
        break;
      case Cell::TIME_PART: {
        if (!numbersRead) {
          AppendUtf8(lines_, CsvQuoteCell(cell.field->ValueToString()));
          break;
        }
        // As the output form sets the field from the part's text.
        const TimeColumn &time = times_[cell.time];
        // Rebuilt only when the time's generation changed; an unreadable time or a refused part
        // text leaves made empty.
        if (cell.madeFor != time.generation) {
          wxString text;
          cell.made.clear();
          cell.madeFor = time.generation;
          cell.field->Clear();
          if (time.readable && MetaForm::DatePartText(time.time, cell.field->GetDatePart(), &text) &&
              cell.field->SetValue(text, nullptr))
            AppendUtf8(cell.made, CsvQuoteCell(cell.field->ValueToString()));
        }
        lines_ += cell.made;
        break;
      }
      case Cell::INTEGER:
      case Cell::FLOAT:
        if (!numbersRead) {
          AppendUtf8(lines_, CsvQuoteCell(cell.field->ValueToString()));
        } else if (!PQgetisnull(result, row, cell.column)) {
          AppendNumber(lines_, cell.kind == Cell::INTEGER, PQgetvalue(result, row, cell.column),
                       static_cast<size_t>(PQgetlength(result, row, cell.column)));
        }
        break;
    }
  }
  lines_ += "\r\n";
  // Buffered rows count toward rows_ only once Flush has written them.
  ++pendingRows_;
  // Lines are written once about 256 KiB have gathered.
  if (lines_.size() >= kWriteChunk) Flush();
}

void QUERY2PG::Flush() {
  if (lines_.empty()) return;
  // After a failed write later lines are dropped and their rows are not counted.
  if (!writeFailed_ && out_.Write(lines_.data(), lines_.size()).LastWrite() != lines_.size()) writeFailed_ = true;
  if (!writeFailed_) rows_ += pendingRows_;
  pendingRows_ = 0;
  lines_.clear();
}

void QUERY2PG::WriteHeader() {
  // Writes the header once, and only when there is an output form.
  if (headerWritten_ || !output_) return;
  headerWritten_ = true;
  WriteText(output_->CsvHeader());
}

bool QUERY2PG::WriteText(const wxString &text) {
  // Nothing more is written after the first failure.
  if (writeFailed_) return false;
  const wxScopedCharBuffer bytes = text.utf8_str();
  if (out_.Write(bytes.data(), bytes.length()).LastWrite() != bytes.length()) writeFailed_ = true;
  return !writeFailed_;
}

void QUERY2PG::FixUserFields(GuanoMetadata &record) {
  // Made once: a key made from its literal for every row costs a conversion each.
  static const wxString kNickname = "QB|*NICKNAME", kEmail = "QB|*EMAIL", kUser = "QB|*USERID",
                        kReviewNickname = "QB|*REVIEWNICKNAME", kReviewEmail = "QB|*REVIEWEMAIL",
                        kReviewUser = "QB|*REVIEWUSERID", kInDir = "QB|*INDIR", kInFolder = "QB|*INFOLDER",
                        kFolder = "QB|*FOLDER", kOutFolder = "QB|*OUTFOLDER";
  MoveUser(record, kNickname, kEmail, kUser);
  MoveUser(record, kReviewNickname, kReviewEmail, kReviewUser);
  const wxString dir = record.Get(kInDir);
  // An empty input directory takes the input folder; otherwise a folder starting with the
  // directory gives QB|*FOLDER the rest after one separator: "/data" and "/data/site1" give
  // "site1".
  if (dir.empty()) {
    record.Set(kInDir, record.Get(kInFolder));
    record.Set(kInFolder, wxString());
  } else {
    const wxString folder = record.Get(kInFolder);
    if (folder.Find(dir) == 0) record.Set(kFolder, folder.Mid(dir.length() + 1));
  }
  // Both folder keys are emptied for every record, so the planned path treats them as unreachable.
  record.Set(kInFolder, wxString());
  record.Set(kOutFolder, wxString());
}
