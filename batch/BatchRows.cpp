// The batch's row writers: the lines that workers, outputs and cluster stages add to
// the batch-wide files and to the batch database file.
//
// Lock order: a form used as a row builder is filled and printed under its own lock,
// which is released before the line is written under the writer's (or the database's)
// lock; no two of these are ever held together.

#include "batch/Batch.h"

#include "batch/BatchForms.h"
#include "batch/BatchTextWriter.h"
#include "batch/IdTable.h"
#include "database/BatchDatabaseWriter.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/MetaForm.h"
#include "foundation/ProgramVersion.h"

#include <utility>
#include <vector>

namespace {

wxString FillValues(const char *formName, const GuanoMetadata &metadata) {
  MetaForm *form = BatchForm(formName);
  return form ? form->FillCsvValues(metadata) : wxString("\r\n");
}

// The rows of the input the calling worker reads, while it holds them: where each goes,
// whether it goes even when the input's rows are dropped, and the line. Kept per thread
// and reused, rows and their texts alike (the first t_heldCount are the input's), so
// that holding costs no allocation once a worker's first inputs are done, however many
// inputs the batch has.
struct HeldRow {
  int table;
  bool always;
  wxString line;
};
thread_local bool t_holding = false;
thread_local std::vector<HeldRow> t_held;
thread_local size_t t_heldCount = 0;

}  // namespace

void Batch::BeginInputRows() {
  t_heldCount = 0;
  t_holding = true;
}

void Batch::EndInputRows(bool keep) {
  if (!t_holding) return;
  t_holding = false;
  // In the order written, so that a batch's files read as they did without holding.
  for (size_t i = 0; i < t_heldCount; ++i) {
    const HeldRow &row = t_held[i];
    if (keep || row.always) WriteRowNow(static_cast<HeldTable>(row.table), row.line);
  }
  t_heldCount = 0;
}

void Batch::PutRow(HeldTable table, const wxString &line, bool always) {
  if (t_holding) {
    if (t_heldCount == t_held.size()) t_held.emplace_back();
    HeldRow &row = t_held[t_heldCount++];
    row.table = table;
    row.always = always;
    row.line = line;  // into the text's own buffer when it is long enough
    return;
  }
  WriteRowNow(table, line);
}

void Batch::WriteRowNow(HeldTable table, const wxString &line) {
  switch (table) {
    case kHeldMeta:
      if (metaTable_) metaTable_->Write(line);
      break;
    case kHeldIdOrCluster:
      if (idOrClusterTable_) idOrClusterTable_->Write(line);
      break;
    case kHeldNoiseByFile:
      if (noiseByFile_) noiseByFile_->Write(line);
      break;
    case kHeldDatabase: WriteDbLineNow(line); break;
  }
}

void Batch::WriteLog(const wxString &line) {
  if (log_) log_->Write(line);
}

void Batch::WriteDbLine(const wxString &line) { PutRow(kHeldDatabase, line, true); }

void Batch::WriteDbLineNow(const wxString &line) {
  if (database_ && !database_->WriteLine(line)) DatabaseFailed();
}

void Batch::WriteNoiseFileRow(const wxString &row) { PutRow(kHeldNoiseByFile, row); }

void Batch::WriteDatabaseHeader(BatchDatabaseWriter *database) {
  // A failed line fails every later one; the caller asks the writer once.
  auto line = [database](const wxString &text) { database->WriteLine(text); };
  line("QbDbB1\r\n");
  line("F=FILEID,\"Fingerprint\"\r\n");
  line("F%INTEGER,TEXT\r\n");
  line("N=NOTEID,NOTEMD5,NOTE\r\n");
  line("N%INTEGER,TEXT,TEXT\r\n");
  line("B=" + FormCsvHeader("nv_batches"));
  line("B%" + FormCsvTypes("nv_batches"));
  line("P=PROFILEID,PROFILEMD5," + FormCsvHeader("nv_profiles"));
  line("P%INTEGER,TEXT," + FormCsvTypes("nv_profiles"));
  line("R=PATHID,PATHMD5," + FormCsvHeader("nv_recordings"));
  line("R%INTEGER,TEXT," + FormCsvTypes("nv_recordings"));
  line("A=" + FormCsvHeader("nv_autoids"));
  line("A%" + FormCsvTypes("nv_autoids"));
  line("C=" + FormCsvHeader("nv_clusters"));
  line("C%" + FormCsvTypes("nv_clusters"));
  line("M=ORGID,PATHMD5," + FormCsvHeader("nv_reviews"));
  line("M%TEXT,TEXT," + FormCsvTypes("nv_reviews"));
}

void Batch::WriteNoteRecord(int noteId, const wxString &noteKey, const wxString &note) {
  WriteDbLine(wxString::Format("N:%d,", noteId) + noteKey + "," + CsvQuoteCell(note) + "\r\n");
}

void Batch::WriteBatchRow(const GuanoMetadata &metadata) {
  GuanoMetadata copy(metadata);
  if (MetaForm *project = BatchForm("project")) project->ToMetadata(copy);
  copy.Set("QB|Noctivagrant|Version", kProgramVersion);
  wxString key;
  bool added = false;
  const wxString note = copy.Get("Note");
  const int noteId = noteTable_->Intern(note, key, added);
  copy.Set("QB|*NOTEID", wxString::Format("%d", noteId));
  copy.Set("QB|*NOTEMD5", key);
  if (added) WriteNoteRecord(noteId, key, note);
  if (context_.classifier.IsLoaded()) {
    copy.Set("QB|Noctivagrant|Classifier|Version", context_.classifierName);
    copy.Set("QB|Noctivagrant|Classifier|Settings", settings_->classifierJson);
  }
  copy.Set("QB|Noctivagrant|Cluster|Settings", settings_->clusterJson);
  copy.Set("QB|Noctivagrant|Noise|Settings", settings_->noiseJson);
  WriteDbLine("B:" + FillValues("nv_batches", copy));
}

void Batch::WriteFileRecords(GuanoMetadata &metadata, const wxString &fingerprint, bool metaRow) {
  if (!batchRowWritten_.load()) {
    wxMutexLocker hold(batchRowLock_);
    if (!batchRowWritten_.load()) {
      WriteBatchRow(metadata);
      batchRowWritten_.store(true);
    }
  }
  const wxString path = metadata.Get("QB|*PATH");
  if (path.empty()) return;
  if (fingerprint.empty() && metaRow && metaTable_) PutRow(kHeldMeta, FillValues("meta.csv", metadata));
  if (!fingerprint.empty()) {
    PutRow(kHeldDatabase, "F:" + metadata.Get("QB|*PATHID") + "," + fingerprint + "\r\n");
    return;
  }
  wxString profileValues = "\r\n", profileJson = "{}";
  if (MetaForm *profiles = BatchForm("nv_profiles")) profiles->FillRow(metadata, &profileValues, &profileJson);
  wxString key;
  bool added = false;
  const int profileId = profileTable_->Intern(profileJson, key, added);
  // The values lines end in "\r\n" already.
  if (added) WriteDbLine(wxString::Format("P:%d,", profileId) + key + "," + profileValues);
  metadata.Set("QB|*PROFILEID", wxString::Format("%d", profileId));
  PutRow(kHeldDatabase, "R:" + metadata.Get("QB|*PATHID") + "," + metadata.Get("QB|*PATHMD5") + "," +
                            FillValues("nv_recordings", metadata));
}

void Batch::WriteAutoIdRecords(const GuanoMetadata &metadata) {
  PutRow(kHeldIdOrCluster, FillValues("autoid.csv", metadata));
  PutRow(kHeldDatabase, "A:" + FillValues("nv_autoids", metadata));
}

void Batch::WriteClusterDbRecord(const GuanoMetadata &metadata) {
  PutRow(kHeldDatabase, "C:" + FillValues("nv_clusters", metadata));
}

void Batch::WriteClusterCsvRow(const GuanoMetadata &metadata) {
  PutRow(kHeldIdOrCluster, FillValues("cluster.csv", metadata));
}

int64_t Batch::FlushClusterRows() {
  if (!idOrClusterTable_) return -1;
  if (!idOrClusterTable_->Flush()) CheckWriter(idOrClusterTable_.get());
  return idOrClusterTable_->LinesWritten();
}

void Batch::SetClusterRowSources(const GuanoMetadata &metadata, GuanoMetadata *databaseSource,
                                 GuanoMetadata *tableSource) {
  if (MetaForm *form = BatchForm("nv_clusters")) form->FillAndApply(metadata, *databaseSource);
  if (MetaForm *form = BatchForm("cluster.csv")) form->FillAndApply(metadata, *tableSource);
}
