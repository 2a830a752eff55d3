#include "foundation/MetaForms.h"

#include "foundation/TextInputFile.h"
#include "foundation/VirtualFile.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <wx/strconv.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Forms files come from users: keep libxml2's safe defaults (no entity
// substitution, no DTD loading) and never reach the network.
const int kParseOptions = XML_PARSE_NONET | XML_PARSE_BIG_LINES;

// Set when libxml2 reported that it could not allocate, whatever it was building:
// it says so through its error handlers, not by a result. Main thread only.
thread_local bool g_xmlOutOfMemory = false;

void NoteXmlError(const xmlError *error) {
  if (!error || error->code != XML_ERR_NO_MEMORY) return;
  // Its own limits on a node ("huge text node") come under the same code: the
  // document's fault, said in the parser's words.
  if (error->message && strstr(error->message, "huge")) return;
  g_xmlOutOfMemory = true;
}

// Errors are reported through the loader's own message; libxml2 would
// otherwise print them on standard error as well.
void IgnoreXmlError(void *, xmlErrorPtr error) { NoteXmlError(error); }
void IgnoreGenericXmlError(void *, const char *, ...) {}

// While a document is parsed, libxml2's process-wide handlers (which report what
// happens outside the parser context, such as a node it could not build) are silent
// too; the previous ones come back afterwards.
class QuietXml {
public:
  QuietXml()
      : generic_(xmlGenericError),
        genericContext_(xmlGenericErrorContext),
        structured_(xmlStructuredError),
        structuredContext_(xmlStructuredErrorContext) {
    g_xmlOutOfMemory = false;
    xmlSetGenericErrorFunc(nullptr, IgnoreGenericXmlError);
    xmlSetStructuredErrorFunc(nullptr, IgnoreXmlError);
  }
  ~QuietXml() {
    xmlSetGenericErrorFunc(genericContext_, generic_);
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
  }
  QuietXml(const QuietXml &) = delete;
  QuietXml &operator=(const QuietXml &) = delete;

private:
  xmlGenericErrorFunc generic_;
  void *genericContext_;
  xmlStructuredErrorFunc structured_;
  void *structuredContext_;
};

struct FreeContext {
  void operator()(xmlParserCtxt *context) const { xmlFreeParserCtxt(context); }
};
using ContextPtr = std::unique_ptr<xmlParserCtxt, FreeContext>;

_xmlParserCtxt *NewContext() {
  xmlInitParser();
  xmlParserCtxtPtr context = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
  if (!context) return nullptr;
  xmlCtxtUseOptions(context, kParseOptions);
  context->linenumbers = 1;
  if (context->sax) context->sax->serror = IgnoreXmlError;
  return context;
}

// The forms' own words for memory that ran out, in libxml2 or in the loader.
const char *const kFormsOutOfMemory = "Ran out of memory reading the forms";

wxString FromXml(const xmlChar *text) {
  return text ? wxString::FromUTF8(reinterpret_cast<const char *>(text)) : wxString();
}

bool NameIs(const xmlNode *node, const char *name) {
  return node->name && strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// The text of an element: its first text child.
wxString ElementText(const xmlNode *node) {
  for (const xmlNode *c = node->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) return FromXml(c->content);
  }
  return wxString();
}

// The first reference to a declared entity in the element's texts or attributes, or
// below it (with the element that holds it). Such an entity is left unexpanded, and a
// text read as its first text child would stop at it: "A&lbl;B" would be "A".
const xmlNode *FirstEntityReference(const xmlNode *element, const xmlNode **holder) {
  for (const xmlAttr *a = element->properties; a; a = a->next) {
    for (const xmlNode *c = a->children; c; c = c->next) {
      if (c->type == XML_ENTITY_REF_NODE) return *holder = element, c;
    }
  }
  for (const xmlNode *c = element->children; c; c = c->next) {
    if (c->type == XML_ENTITY_REF_NODE) return *holder = element, c;
    if (c->type != XML_ELEMENT_NODE) continue;
    if (const xmlNode *found = FirstEntityReference(c, holder)) return found;
  }
  return nullptr;
}

wxString AttributeText(const xmlAttr *attr) {
  for (const xmlNode *c = attr->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE) return FromXml(c->content);
  }
  return wxString();
}

bool ReadFlag(const wxString &text, bool *flag) {
  if (text == "true")
    *flag = true;
  else if (text == "false")
    *flag = false;
  else
    return false;
  return true;
}

bool ReadLimit(const wxString &text, double *value) {
  wxString t = text;
  t.Trim(true).Trim(false);
  return ReadWholeNumber(t, value);
}

}  // namespace

MetaForms::MetaForms() = default;

MetaForms::~MetaForms() {
  forms_.clear();
  if (document_) xmlFreeDoc(document_);
}

bool MetaForms::ParseString(const char *utf8, size_t length) {
  error_.clear();
  errorLine_ = 0;
  fileError_ = false;
  if (length > static_cast<size_t>(INT_MAX)) {
    error_ = "Text too large";
    return false;
  }
  QuietXml quiet;
  try {
    ContextPtr context(NewContext());
    if (!context) return OutOfMemory();
    xmlParseChunk(context.get(), utf8, static_cast<int>(length), 1);
    const bool ok = Load(context.get());
    return g_xmlOutOfMemory ? OutOfMemory() : ok;
  } catch (const std::bad_alloc &) {
    return OutOfMemory();
  }
}

bool MetaForms::ParseString(const wxString &text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return ParseString(utf8.data(), utf8.length());
}

bool MetaForms::OutOfMemory() {
  forms_.clear();
  error_ = kFormsOutOfMemory;
  errorLine_ = 0;
  fileError_ = true;
  return false;
}

bool MetaForms::ParseFile(const wxString &path) {
  error_.clear();
  errorLine_ = 0;
  fileError_ = false;
  auto refuse = [this](const wxString &why) {
    error_ = why;
    fileError_ = true;
    return false;
  };
  // Read as every text file the user names is: a FIFO, a device or a folder is refused
  // before it is opened, and so is a file past the limit.
  wxString why;
  if (!CheckTextInputFile(path, &why)) return refuse("Unable to open file: " + why);
  VirtualFile file(path, "rb");
  if (!file.IsOpened()) return refuse("Unable to open file: " + file.GetLastError());
  if (file.Length() > kMaxTextInputBytes) return refuse("Unable to open file: it is larger than 16 MiB");
  QuietXml quiet;
  try {
    ContextPtr context(NewContext());
    if (!context) return OutOfMemory();
    char chunk[4096];
    int64_t total = 0;
    // The parse stops at its first error: nothing after it can change the verdict.
    while (context->wellFormed && !g_xmlOutOfMemory) {
      const int64_t n = file.Read(chunk, sizeof chunk);
      if (n <= 0) break;
      // A file that grows while it is read is held to the limit all the same.
      total += n;
      if (total > kMaxTextInputBytes) return refuse("Unable to open file: it is larger than 16 MiB");
      xmlParseChunk(context.get(), chunk, static_cast<int>(n), 0);
    }
    if (file.Error()) return refuse("Unable to read file: " + file.GetLastError());
    if (context->wellFormed && !g_xmlOutOfMemory) xmlParseChunk(context.get(), chunk, 0, 1);
    const bool ok = Load(context.get());
    return g_xmlOutOfMemory ? OutOfMemory() : ok;
  } catch (const std::bad_alloc &) {
    return OutOfMemory();
  }
}

MetaForm *MetaForms::FindForm(const wxString &name) const {
  for (const auto &form : forms_) {
    if (form->name == name) return form.get();
  }
  return nullptr;
}

bool MetaForms::Fail(xmlNode *node, const wxString &message) {
  error_ = message;
  errorLine_ = node ? static_cast<int>(xmlGetLineNo(node)) : 0;
  if (errorLine_ < 0) errorLine_ = 0;
  return false;
}

bool MetaForms::Load(xmlParserCtxt *context) {
  error_.clear();
  errorLine_ = 0;
  const xmlError *err = xmlCtxtGetLastError(context);
  // A parser limit (a text node past ten million bytes) stops the parse without
  // clearing wellFormed: the document would be loaded cut short.
  const bool failed = err && err->level >= XML_ERR_ERROR;
  if (!context->wellFormed || failed || !context->myDoc) {
    // The parser's message quotes the document, which may not be UTF-8 (a
    // damaged tag name): such bytes are kept as octal escapes, not the text lost.
    if (err && err->message) error_ = wxString(err->message, wxMBConvUTF8(wxMBConvUTF8::MAP_INVALID_UTF8_TO_OCTAL));
    if (error_.empty()) error_ = "Not well-formed XML";
    error_.Trim(true);
    errorLine_ = err ? err->line : 0;
    if (context->myDoc) {
      xmlFreeDoc(context->myDoc);
      context->myDoc = nullptr;
    }
    return false;
  }
  // A document replaces whatever an earlier parse of this object loaded.
  forms_.clear();
  fieldCount_ = 0;
  name_.clear();
  version_.clear();
  if (document_) xmlFreeDoc(document_);
  document_ = context->myDoc;
  context->myDoc = nullptr;

  xmlNode *root = xmlDocGetRootElement(document_);
  if (!root || !NameIs(root, "MetaForms")) return Fail(root, "Unexpected root not MetaForms");
  const xmlNode *holder = nullptr;
  if (const xmlNode *entity = FirstEntityReference(root, &holder)) {
    return Fail(const_cast<xmlNode *>(holder), wxString::Format("Unexpected entity reference &%s; in %s",
                                                                FromXml(entity->name), FromXml(holder->name)));
  }
  // Namespace declarations are not attributes (libxml2 keeps them in nsDef).
  for (xmlAttr *a = root->properties; a; a = a->next) {
    if (NameIs(reinterpret_cast<xmlNode *>(a), "name"))
      name_ = AttributeText(a);
    else if (NameIs(reinterpret_cast<xmlNode *>(a), "version"))
      version_ = AttributeText(a);
    else
      return Fail(root, "Unexpected attribute not name or version");
  }
  for (xmlNode *node = root->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (!NameIs(node, "Form")) return Fail(node, "Unexpected not Form for MetaForms");
    if (!LoadForm(node)) return false;
  }
  return true;
}

bool MetaForms::LoadForm(xmlNode *node) {
  forms_.push_back(std::make_unique<MetaForm>());
  MetaForm *form = forms_.back().get();
  for (xmlAttr *a = node->properties; a; a = a->next) {
    if (NameIs(reinterpret_cast<xmlNode *>(a), "name"))
      form->name = AttributeText(a);
    else if (NameIs(reinterpret_cast<xmlNode *>(a), "version"))
      form->version = AttributeText(a);
    else
      return Fail(node, "Unexpected not name or version for form");
  }
  if (form->name.empty()) return Fail(node, "Missing name in Form");

  for (xmlNode *child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (NameIs(child, "Title")) {
      form->title = ElementText(child);
    } else if (NameIs(child, "Description")) {
      form->description = ElementText(child);
    } else if (NameIs(child, "Field")) {
      if (!LoadField(child, form, nullptr)) return false;
    } else if (NameIs(child, "Group")) {
      form->groups.push_back(std::make_unique<MetaFormGroup>());
      MetaFormGroup *group = form->groups.back().get();
      group->firstField = static_cast<int>(form->fields.size());
      for (xmlNode *g = child->children; g; g = g->next) {
        if (g->type != XML_ELEMENT_NODE) continue;
        if (NameIs(g, "Heading")) {
          group->heading = ElementText(g);
        } else if (NameIs(g, "Description")) {
          group->description = ElementText(g);
        } else if (NameIs(g, "Field")) {
          if (!LoadField(g, form, group)) return false;
        } else {
          return Fail(g, "Unexpected Group child not Heading, Description or Field");
        }
      }
      if (group->heading.empty()) return Fail(child, "Group missing required Heading");
    } else {
      return Fail(child, "Unexpected Form child not Group or Field");
    }
  }
  if (form->fields.empty()) return Fail(node, "Missing Field element in Form");
  return true;
}

bool MetaForms::LoadField(xmlNode *node, MetaForm *form, MetaFormGroup *group) {
  // Every field is a column of a table and a kilobyte loaded: real documents hold a few
  // hundred, a document of more is no forms file.
  if (++fieldCount_ > kMaxFields)
    return Fail(node, wxString::Format("More than %d fields in the document", kMaxFields));
  form->fields.push_back(std::make_unique<MetaFormField>());
  MetaFormField *field = form->fields.back().get();
  field->group = group;
  if (group) group->lastField = static_cast<int>(form->fields.size()) - 1;

  for (xmlAttr *a = node->properties; a; a = a->next) {
    const xmlNode *an = reinterpret_cast<xmlNode *>(a);
    const wxString value = AttributeText(a);
    if (NameIs(an, "type")) {
      if (!MetaFormField::TypeFromName(value, &field->type))
        return Fail(node, "Unexpected value not text, integer, float, vector, date, time, datetime or JSON for type");
      continue;
    }
    static const struct {
      const char *name;
      bool MetaFormField::*flag;
    } kFlags[] = {
        {"readonly", &MetaFormField::readonly}, {"hidden", &MetaFormField::hidden},
        {"inherit", &MetaFormField::inherit},   {"required", &MetaFormField::required},
        {"internal", &MetaFormField::internal},
    };
    bool known = false;
    for (const auto &f : kFlags) {
      if (!NameIs(an, f.name)) continue;
      known = true;
      if (!ReadFlag(value, &(field->*f.flag)))
        return Fail(node, wxString::Format("Unexpected value not true or false in %s", f.name));
    }
    if (!known)
      return Fail(node, "Unexpected attribute not type, readonly, inherit, hidden, required or internal in Field");
  }

  for (xmlNode *c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (NameIs(c, "Key")) {
      field->key = ElementText(c);
    } else if (NameIs(c, "Label")) {
      field->label = ElementText(c);
    } else if (NameIs(c, "Description")) {
      field->description = ElementText(c);
    } else if (NameIs(c, "Units")) {
      field->units = ElementText(c);
    } else if (NameIs(c, "SubKey")) {
      wxString message;
      if (!field->SetSubKey(ElementText(c), &message)) return Fail(c, message);
    } else if (NameIs(c, "Default")) {
      field->SetDefault(ElementText(c));
    } else if (NameIs(c, "Min")) {
      if (!ReadLimit(ElementText(c), &field->min)) return Fail(c, "Non numeric value for Min");
    } else if (NameIs(c, "Max")) {
      if (!ReadLimit(ElementText(c), &field->max)) return Fail(c, "Non numeric value for Max");
    } else if (NameIs(c, "Scale")) {
      if (!ReadLimit(ElementText(c), &field->scale)) return Fail(c, "Non numeric value for Scale");
    } else if (NameIs(c, "Select")) {
      if (!LoadSelect(c, field)) return false;
    } else {
      return Fail(c, "Unexpected field node");
    }
  }
  if (field->key.empty()) return Fail(node, "Missing Key element in Field");
  return true;
}

bool MetaForms::LoadSelect(xmlNode *node, MetaFormField *field) {
  int options = 0;
  for (xmlNode *o = node->children; o; o = o->next) {
    if (o->type != XML_ELEMENT_NODE) continue;
    if (!NameIs(o, "Option")) return Fail(o, "Non-Option tag found in Select");
    wxString value;
    for (xmlAttr *a = o->properties; a; a = a->next) {
      if (!NameIs(reinterpret_cast<xmlNode *>(a), "value")) return Fail(o, "Unexpected attribute found in Option");
      value = AttributeText(a);
    }
    field->AddOption(value, ElementText(o));
    ++options;
  }
  if (options == 0) return Fail(node, "Option tag has no Select elements");
  return true;
}
