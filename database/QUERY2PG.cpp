#include "database/QUERY2PG.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <libpq-fe.h>

#include "database/QUERY2SQL.h"
#include "database/ResolveOrgAndUser.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/MetaForm.h"
#include "foundation/MetaFormField.h"
#include "foundation/MetaFormSelection.h"

namespace {

struct KeyColumn {
  const char *label, *table, *key, *folderKey;
};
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
  if (v.length() < 37 || v[36] != '/') return false;
  for (size_t i = 0; i < 36; ++i) {
    const wxUniChar c = v[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      return false;
    }
  }
  return true;
}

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
  const wxString params = conn.StartsWith("CREATE") ? conn.Mid(6) : conn;
  // After the account lookup the session cannot change data, whatever reaches it.
  if (!Connect(params, PrepareQuerySession) || !ResolveAccount(orgId, email, nickname, false) || !MakeReadOnly())
    return;
  const QUERY2SQL q(query, tenant_, userId_, orgId, email, readAccess, writeAccess);
  if (!q.IsOk()) {
    Stop(q.GetError());
    return;
  }
  const wxString text = q.GetSql();
  const wxScopedCharBuffer sql = text.utf8_str();
  sql_.assign(sql.data(), sql.length());
  labels_ = q.GetLabels();
  tables_ = q.GetTables();
  queryType_ = q.GetQueryType();
  timezone_ = q.GetTimezone();
  if (!PQsendQueryParams(conn_, sql_.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
    Stop("Unable to send query: " + PgMessage(PQerrorMessage(conn_)));
    return;
  }
  StartThread("Unable to start the query thread");
}

QUERY2PG::~QUERY2PG() { JoinThread(); }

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
  for (const auto &t : kTypes) {
    if (queryType_ != t.type) continue;
    for (int f : t.forms)
      if (MetaForm *form = SelectedMetaForm(f)) forms_.push_back(form);
    output_ = SelectedMetaForm(t.output);
  }
  for (size_t i = 0; i < labels_.size(); ++i) {
    Column c;
    const wxString &label = labels_[i], &table = i < tables_.size() ? tables_[i] : wxString();
    for (const KeyColumn &k : kKeyColumns) {
      if (label != k.label || table != k.table) continue;
      c.key = k.key;
      if (k.folderKey) c.folderKey = k.folderKey;
    }
    if (c.key.empty()) {
      for (const TableForm &tf : kTableForms) {
        if (table != tf.table) continue;
        if (MetaForm *form = SelectedMetaForm(tf.form)) c.field = form->FindField(label);
      }
    }
    columns_.push_back(c);
  }
}

wxThread::ExitCode QUERY2PG::Entry() {
  // Without single-row mode the rows come in one result, which is rendered the same.
  PQsetSingleRowMode(conn_);
  MapColumns();
  bool failed = false;
  while (PGresult *r = PQgetResult(conn_)) {
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
      // After a failed write the rest is only drained: nobody would see it.
      if (!failed && !writeFailed_)
        for (int row = 0; row < PQntuples(r); ++row) RenderRow(r, row);
    } else if (st != PGRES_EMPTY_QUERY && !failed) {
      failed = true;
      const wxString missing = MissingTablesText(r);
      status_ = missing.empty() ? PgMessage(PQresultErrorMessage(r)) : missing;
    }
    PQclear(r);
  }
  // A query without rows still says which columns it has.
  if (!failed) WriteHeader();
  out_.Sync();
  if (out_.GetLastError() == wxSTREAM_WRITE_ERROR) writeFailed_ = true;
  if (!failed && writeFailed_) {
    failed = true;
    status_ = "Unable to write the rows";
  }
  if (!failed) status_.clear();
  Finish(!failed);
  return 0;
}

void QUERY2PG::RenderRow(PGresult *result, int row) {
  if (!output_) return;
  GuanoMetadata record;
  // Every database form starts each row empty, so no value of an earlier row or a
  // default such as "now" shows where the query asked for nothing.
  for (MetaForm *form : forms_) {
    wxMutexLocker lock(form->GetLock());
    for (const auto &field : form->fields) field->Clear();
  }
  const int n = std::min(static_cast<int>(columns_.size()), PQnfields(result));
  for (int i = 0; i < n; ++i) {
    const Column &c = columns_[i];
    wxString value = PQgetisnull(result, row, i) ? wxString() : wxString::FromUTF8(PQgetvalue(result, row, i));
    if (!c.key.empty()) {
      if (!c.folderKey.empty()) {
        if (IsBareCloudPath(value)) value = "/@" + value;
        // A backslash is a letter of a local name, and store keys had theirs made "/".
        const size_t cut = value.find_last_of('/');
        record.Set(c.folderKey, cut == wxString::npos ? wxString() : value.Left(cut));
        if (cut != wxString::npos) value = value.Mid(cut + 1);
      }
      record.Set(c.key, value);
    } else if (c.field) {
      wxString error;
      if (!c.field->SetValue(value, &error)) {
        fputs(wxString::Format("Error setting form field from query %s\n", error).utf8_str(), stderr);
        c.field->Clear();
      } else if (c.field->type == MetaFormField::TYPE_DATETIME && c.field->HasValue()) {
        c.field->SetDateTimeZone(timezone_);
      }
    }
  }
  for (MetaForm *form : forms_) form->ToMetadata(record);
  FixUserFields(record);
  // Without defaults: a column the query did not return stays empty (no "now" for a
  // timestamp it never asked for).
  const wxString values = output_->FillCsvValues(record, false);
  WriteHeader();
  if (values.empty()) return;
  if (WriteText(values)) ++rows_;
}

void QUERY2PG::WriteHeader() {
  if (headerWritten_ || !output_) return;
  headerWritten_ = true;
  WriteText(output_->CsvHeader());
}

bool QUERY2PG::WriteText(const wxString &text) {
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
  if (dir.empty()) {
    record.Set(kInDir, record.Get(kInFolder));
    record.Set(kInFolder, wxString());
  } else {
    const wxString folder = record.Get(kInFolder);
    if (folder.Find(dir) == 0) record.Set(kFolder, folder.Mid(dir.length() + 1));
  }
  record.Set(kInFolder, wxString());
  record.Set(kOutFolder, wxString());
}
