#pragma once
// One import of a batch database file into a recording stream, with the properties
// every import keeps whatever the input: one close, every chunk whole statements, no
// NUL in any chunk, no column the importer fills itself named from the file, and
// COMMIT last when the writer reports success. Bytes without a checksum line get the
// right one appended, so mutated inputs also reach the statements after the checksum.
// Shared by the fuzz target and the corpus replay.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <wx/mstream.h>
#include <wx/stream.h>
#include <wx/zstream.h>

#include "database/BatchDatabaseWriter.h"
#include "database/BatchDbReader.h"
#include "database/DB2SQL.h"
#include "fixtures/BatchDbLines.h"
#include "foundation/Digests.h"

namespace batchdbpass {

class Recorder : public wxOutputStream {
public:
  std::vector<std::string> chunks;
  int closes = 0;
  bool Close() override {
    ++closes;
    return true;
  }

protected:
  size_t OnSysWrite(const void *buffer, size_t size) override {
    chunks.emplace_back(static_cast<const char *>(buffer), size);
    return size;
  }
};

// A quoted name in the statements that is one of the columns the importer fills
// itself; those it names on its own are written bare, except in the schema's index
// statements. Literals (plain or E'...') are skipped. Empty when there is none.
inline std::string ImporterColumnNamed(const std::string &sql) {
  size_t statement = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == ';') {
      statement = i + 1;
    } else if (c == '\'') {
      const bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
      for (++i; i < sql.size(); ++i) {
        if (escapes && sql[i] == '\\') {
          ++i;
        } else if (sql[i] == '\'') {
          if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            ++i;
          } else {
            break;
          }
        }
      }
    } else if (c == '"') {
      std::string name;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == '"') {
          if (i + 1 < sql.size() && sql[i + 1] == '"') {
            name += '"';
            ++i;
          } else {
            break;
          }
        } else {
          name += sql[i];
        }
      }
      const size_t head = sql.find_first_not_of(" \r\n", statement);
      const bool index = head != std::string::npos && sql.compare(head, 12, "CREATE INDEX") == 0;
      if (!index && IsImporterColumn(name)) return name;
    }
  }
  return std::string();
}

// Empty when every property held, else what failed.
// *done (when given) tells whether the import reached COMMIT.
inline std::string Run(const uint8_t *data, size_t size, bool *done = nullptr) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  if (!gzip && bytes.find("!!") == std::string::npos) {
    bytes += fixtures::ChecksumLine(bytes);
  }
  wxMemoryInputStream memory(bytes.data(), bytes.size());
  wxZlibInputStream unzip(memory, wxZLIB_AUTO);
  Recorder out;
  DB2SQL writer(gzip ? static_cast<wxInputStream &>(unzip) : memory, out, 1, 1, true);
  writer.Run();
  if (done) *done = writer.IsDone();
  if (out.closes != 1) return "closed " + std::to_string(out.closes) + " times";
  for (const std::string &c : out.chunks) {
    if (c.size() < 3 || c.compare(c.size() - 3, 3, ";\r\n") != 0) return "chunk not whole: " + c.substr(0, 80);
    if (memchr(c.data(), 0, c.size())) return "NUL in chunk: " + c.substr(0, 80);
    const std::string reserved = ImporterColumnNamed(c);
    if (!reserved.empty()) return "a file names the importer's column " + reserved + ": " + c.substr(0, 80);
  }
  if (writer.IsDone() && (out.chunks.empty() || out.chunks.back() != "COMMIT;\r\n")) return "done without COMMIT";
  if (!writer.IsDone() && writer.GetError().empty()) return "failed without a message";
  return std::string();
}

}  // namespace batchdbpass
