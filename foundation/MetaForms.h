// One parsed metadata-forms document: named forms, each an ordered list of
// fields, loaded from XML text or a file.
//
// Loading runs on one thread; a loaded document is then only read (the
// forms' current values are guarded by each form's own lock).
#pragma once

#include "foundation/MetaForm.h"

#include <wx/string.h>

#include <cstddef>
#include <memory>
#include <vector>

struct _xmlDoc;
struct _xmlNode;
struct _xmlParserCtxt;

class MetaForms {
public:
  // Fields of all forms of one document together (each is a column of a table).
  static constexpr int kMaxFields = 100000;

  MetaForms();
  ~MetaForms();
  MetaForms(const MetaForms &) = delete;
  MetaForms &operator=(const MetaForms &) = delete;

  // Parses UTF-8 XML text. On false GetError() and GetErrorLine() say why;
  // forms loaded before the error stay, and the caller discards the object.
  bool ParseString(const char *utf8, size_t length);
  bool ParseString(const wxString &text);
  // Reads the file through the file layer (local or object-store path): a regular file
  // of at most 16 MiB, read no further than the parser's first error.
  bool ParseFile(const wxString &path);

  // The first form of that exact name, or nullptr.
  MetaForm *FindForm(const wxString &name) const;

  wxString GetError() const { return error_; }
  // The line of the XML node that was being examined when the error was
  // found; 0 when there was none.
  int GetErrorLine() const { return errorLine_; }
  // The file could not be opened or read (GetError names the system's reason), or
  // memory ran out, in the loader or in libxml2: the error names no line.
  bool IsFileError() const { return fileError_; }

  const wxString &GetName() const { return name_; }
  const wxString &GetVersion() const { return version_; }
  size_t GetFormCount() const { return forms_.size(); }
  MetaForm *GetForm(size_t i) const { return forms_[i].get(); }

private:
  bool Load(_xmlParserCtxt *context);
  bool LoadForm(_xmlNode *node);
  bool LoadField(_xmlNode *node, MetaForm *form, MetaFormGroup *group);
  bool LoadSelect(_xmlNode *node, MetaFormField *field);
  bool Fail(_xmlNode *node, const wxString &message);
  bool OutOfMemory();

  wxString error_;
  int errorLine_ = 0;
  bool fileError_ = false;
  int fieldCount_ = 0;
  wxString name_;
  wxString version_;
  std::vector<std::unique_ptr<MetaForm>> forms_;
  _xmlDoc *document_ = nullptr;
};
