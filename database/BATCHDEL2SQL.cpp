/*
 * Writes the transaction that deletes one batch, one statement per write. The fingerprint and
 * filters become SQL literals at construction. Run composes the statements and keeps the
 * batch-choosing one in selection_, so that IsSelection can recognise it when the runner reports
 * its row count. Run stops at the first statement that Statement refuses, and Cancel sets the same
 * flag that a short write sets.
 */
#include "database/BATCHDEL2SQL.h"

#include <wx/stream.h>

#include "database/DatabaseSchema.h"
#include "database/SqlText.h"

namespace {

// Converts to UTF-8 first, so SqlLiteral receives the exact bytes, including non-ASCII ones.
std::string Literal(const wxString &text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return SqlLiteral(std::string(bytes.data(), bytes.length()));
}

}  // namespace

BATCHDEL2SQL::BATCHDEL2SQL(wxOutputStream &output, const wxString &fingerprint, const wxString &email,
                           const wxString &orgId)
    : output_(output), fingerprint_(Literal(fingerprint)) {
  // Account e-mail addresses are stored in lower case.
  if (!email.empty()) email_ = Literal(email.Lower());
  // An empty orgId_ or email_ is what Run reads as no filter, so neither the extra table nor its
  // join terms are added.
  if (!orgId.empty()) orgId_ = Literal(orgId);
}

// Once this returns false it stays false: a short write sets cancel_, so every later call refuses
// at once.
bool BATCHDEL2SQL::Statement(const std::string &sql) {
  if (cancel_) return false;
  // A statement the output did not take whole (a full disk under a script) ends the run.
  if (output_.Write(sql.data(), sql.size()).LastWrite() != sql.size()) cancel_ = true;
  return !cancel_;
}

// Matches only a chunk identical to the selection statement byte for byte. Before Run builds
// selection_ it is empty, so only a zero-size chunk would match.
bool BATCHDEL2SQL::IsSelection(const void *buffer, size_t size) const {
  return size == selection_.size() && selection_.compare(0, size, static_cast<const char *>(buffer), size) == 0;
}

void BATCHDEL2SQL::Run() {
  std::string extra;
  // These filter tables are appended to the FROM and USING lists, and terms adds the matching join
  // conditions. With both filters, collect("nv_recordings", "id") reads FROM
  // nv_recordings,tmpb,nvorgs,nvusers and gains the tenant and userid conditions.
  if (!orgId_.empty()) extra += ",nvorgs";
  if (!email_.empty()) extra += ",nvusers";
  auto terms = [&](const char *table) {
    std::string t;
    if (!orgId_.empty()) t += std::string("  AND ") + table + ".tenant=nvorgs.id AND nvorgs.uuid=" + orgId_ + "\r\n";
    if (!email_.empty()) t += std::string("  AND ") + table + ".userid=nvusers.id AND nvusers.email=" + email_ + "\r\n";
    return t;
  };
  // The placeholder recording -1 and missing links never count as the batch's.
  auto collect = [&](const char *table, const char *column) {
    return std::string("INSERT INTO tmp (id)\r\n  SELECT ") + table + "." + column + " FROM " + table + ",tmpb" +
           extra + "\r\n  WHERE " + table + ".batchid = tmpb.id\r\n  AND " + table + "." + column + " <> -1\r\n" +
           terms(table) + "  ON CONFLICT DO NOTHING;\r\n";
  };
  // A recording stays while a row of a batch not being removed uses it.
  auto keepUsedBy = [&](const char *table, const char *column) {
    return std::string("DELETE FROM tmp USING ") + table + "\r\n  WHERE tmp.id = " + table + "." + column +
           "\r\n  AND " + table + "." + column +
           " <> -1\r\n  AND NOT EXISTS (SELECT 1 FROM tmpb WHERE tmpb.id = " + table + ".batchid);\r\n";
  };
  // This statement is kept because the row count for exactly it tells how many batches were
  // chosen. ON CONFLICT skips duplicate ids instead of failing on tmpb's unique column.
  selection_ = "INSERT INTO tmpb (id)\r\n  SELECT nv_batches.id FROM nv_batches" + extra +
               "\r\n  WHERE nv_batches.\"Fingerprint\"=" + fingerprint_ + "\r\n" + terms("nv_batches") +
               "  ON CONFLICT DO NOTHING;\r\n";
  // The order matters. First tmp collects every recording the batch's rows point to, then drops
  // those that other batches still use. Profile and note ids go into tmp2 and tmp3 before the
  // recordings are deleted, because the links vanish with them. Afterwards those tables lose any
  // id that a surviving recording or batch still references. Recordings that stay get a NULL
  // batchid before their batch row is deleted.
  const std::string statements[] = {
      kSqlClientEncoding,
      "BEGIN;\r\n",
      kDeletionLockSql,
      "CREATE TEMPORARY TABLE tmpb(id integer unique);\r\n",
      selection_,
      "CREATE TEMPORARY TABLE tmp(id bigint unique);\r\n",
      collect("nv_recordings", "id"),
      collect("nv_autoids", "\"INPATHID\""),
      collect("nv_autoids", "\"OUTPATHIDFS\""),
      collect("nv_autoids", "\"OUTPATHIDZC\""),
      collect("nv_clusters", "\"INPATHID\""),
      // The inputs of the batch's output files, which may have lost their own batch.
      "INSERT INTO tmp (id)\r\n  SELECT nv_recordings.\"INPATHID\" FROM nv_recordings,tmp\r\n  WHERE nv_recordings.id "
      "= "
      "tmp.id\r\n  AND nv_recordings.\"INPATHID\" <> -1\r\n  ON CONFLICT DO NOTHING;\r\n",
      keepUsedBy("nv_autoids", "\"INPATHID\""),
      keepUsedBy("nv_autoids", "\"OUTPATHIDFS\""),
      keepUsedBy("nv_autoids", "\"OUTPATHIDZC\""),
      keepUsedBy("nv_clusters", "\"INPATHID\""),
      "DELETE FROM tmp USING nv_recordings\r\n  WHERE tmp.id = nv_recordings.id\r\n  AND nv_recordings.batchid IS NOT "
      "NULL\r\n  AND NOT EXISTS (SELECT 1 FROM tmpb WHERE tmpb.id = nv_recordings.batchid);\r\n",
      // An output file that stays keeps the recording it was made from.
      "DELETE FROM tmp USING nv_recordings\r\n  WHERE nv_recordings.\"INPATHID\" = tmp.id\r\n  AND NOT EXISTS (SELECT "
      "1 "
      "FROM tmp AS t WHERE t.id = nv_recordings.id);\r\n",
      "CREATE TEMPORARY TABLE tmp2(id integer unique);\r\n",
      "INSERT INTO tmp2(id)\r\n       SELECT \"PROFILEID\" FROM nv_recordings,tmp\r\n       WHERE "
      "tmp.id=nv_recordings.id AND \"PROFILEID\" IS NOT NULL\r\n       ON CONFLICT DO NOTHING;\r\n",
      "CREATE TEMPORARY TABLE tmp3(id integer unique);\r\n",
      "INSERT INTO tmp3(id)\r\n       SELECT \"NOTEID\" FROM nv_recordings,tmp\r\n       WHERE tmp.id=nv_recordings.id "
      "AND \"NOTEID\" IS NOT NULL\r\n       ON CONFLICT DO NOTHING;\r\n",
      "INSERT INTO tmp3(id)\r\n       SELECT \"NOTEID\" FROM nv_batches,tmpb\r\n       WHERE nv_batches.id=tmpb.id AND "
      "\"NOTEID\" IS NOT NULL\r\n       ON CONFLICT DO NOTHING;\r\n",
      "DELETE FROM nv_autoids USING tmpb" + extra + "\r\n  WHERE nv_autoids.batchid = tmpb.id\r\n" +
          terms("nv_autoids") + ";\r\n",
      "DELETE FROM nv_clusters USING tmpb" + extra + "\r\n  WHERE nv_clusters.batchid = tmpb.id\r\n" +
          terms("nv_clusters") + ";\r\n",
      "DELETE FROM nv_reviews USING tmp\r\nWHERE nv_reviews.\"PATHID\"=tmp.id;\r\n",
      "DELETE FROM nv_recordings USING tmp\r\nWHERE nv_recordings.id = tmp.id;\r\n",
      "UPDATE nv_recordings SET batchid = NULL FROM tmpb WHERE nv_recordings.batchid = tmpb.id;\r\n",
      "DELETE FROM nv_batches USING tmpb\r\nWHERE nv_batches.id = tmpb.id;\r\n",
      "DELETE FROM tmp2 USING nv_recordings\r\n       WHERE nv_recordings.\"PROFILEID\"=tmp2.id;\r\n",
      "DELETE FROM tmp3 USING nv_recordings\r\n       WHERE nv_recordings.\"NOTEID\"=tmp3.id;\r\n",
      "DELETE FROM tmp3 USING nv_batches\r\n       WHERE nv_batches.\"NOTEID\"=tmp3.id;\r\n",
      "DELETE FROM nv_profiles USING tmp2 WHERE nv_profiles.id=tmp2.id;\r\n",
      "DELETE FROM nv_notes USING tmp3 WHERE nv_notes.id=tmp3.id;\r\n",
      "DROP TABLE tmp;\r\n",
      "DROP TABLE tmp2;\r\n",
      "DROP TABLE tmp3;\r\n",
      "DROP TABLE tmpb;\r\n",
      "COMMIT;\r\n",
  };
  bool all = true;
  for (const std::string &s : statements) {
    if (!Statement(s)) {
      all = false;
      break;
    }
  }
  // done_ is true only when the loop reached COMMIT with no refusal.
  done_ = all;
  output_.Close();
}
