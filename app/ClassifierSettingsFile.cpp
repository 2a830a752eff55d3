#include "app/ClassifierSettingsFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include <wx/config.h>
#include <wx/convauto.h>
#include <wx/ffile.h>
#include <wx/file.h>
#include <wx/log.h>

#include "batch/BatchSettings.h"

namespace {

// A settings file is a few kilobytes; a larger one is read by the framework alone.
constexpr off_t kMaxSettingsBytes = off_t(16) << 20;

// A name as the framework reads it: a backslash keeps the character after it.
wxString Unescaped(const wxString &text) {
  wxString out;
  for (size_t i = 0; i < text.length(); ++i) {
    if (text[i] == '\\' && i + 1 < text.length()) ++i;
    out += text[i];
  }
  return out;
}

// A value as the framework reads it: the quotes of a quoted value and the escapes undone,
// trailing blanks kept (the integer reading ignores them).
wxString UnquotedValue(const wxString &text) {
  wxString out;
  const bool quoted = !text.empty() && text[0] == '"';
  for (size_t i = quoted ? 1 : 0; i < text.length(); ++i) {
    const wxUniChar c = text[i];
    if (c == '\\' && i + 1 < text.length()) {
      switch (text[++i].GetValue()) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        default: break;
      }
    } else if (!(quoted && c == '"')) {  // in a quoted value every quote is dropped
      out += c;
    }
  }
  return out;
}

bool IsBlank(wxUniChar c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

const ClassifierSection::Key *ClassifierSection::Find(const wxString &name) const {
  for (const Key &k : keys)
    if (k.name == name) return &k;
  return nullptr;
}

const wxString *ClassifierSection::NameAt(size_t line) const {
  for (const Key &k : written)
    if (k.line == line) return &k.name;
  return nullptr;
}

ClassifierSection ParseClassifierSection(const wxString &text) {
  ClassifierSection section;
  bool inside = false;
  size_t lineNumber = 0;
  size_t at = 0;
  while (at < text.length()) {
    // Lines end at "\n", "\r\n" or a lone "\r", as the framework splits them.
    size_t end = at;
    while (end < text.length() && text[end] != '\n' && text[end] != '\r') ++end;
    const wxString line = text.substr(at, end - at);
    at = end;
    if (at < text.length() && text[at] == '\r') ++at;
    if (at < text.length() && text[at] == '\n') ++at;
    ++lineNumber;

    size_t p = 0;
    while (p < line.length() && IsBlank(line[p])) ++p;
    if (p == line.length() || line[p] == ';' || line[p] == '#') continue;
    if (line[p] == '[') {
      size_t close = p + 1;
      while (close < line.length() && line[close] != ']') close += line[close] == '\\' ? 2 : 1;
      if (close >= line.length()) continue;  // the framework skips such a line too
      // Group names fold case in the framework's reading, as every other key's.
      inside = Unescaped(line.substr(p + 1, close - p - 1)).IsSameAs("classifier", false);
      continue;
    }
    if (!inside) continue;
    size_t equals = p;
    while (equals < line.length() && line[equals] != '=') equals += line[equals] == '\\' ? 2 : 1;
    if (equals >= line.length()) continue;
    wxString name = line.substr(p, equals - p);
    name.Trim(true);
    name = Unescaped(name);
    size_t v = equals + 1;
    while (v < line.length() && IsBlank(line[v])) ++v;
    ClassifierSection::Key key;
    key.name = name;
    key.value = wxExpandEnvVars(UnquotedValue(line.substr(v)));
    key.line = lineNumber;
    section.written.push_back(key);
    // The last of a name given twice is the one used, as the framework uses its last.
    auto same = std::find_if(section.keys.begin(), section.keys.end(),
                             [&name](const ClassifierSection::Key &k) { return k.name == name; });
    if (same != section.keys.end()) section.keys.erase(same);
    section.keys.push_back(key);
  }
  return section;
}

ClassifierSection ReadClassifierSection(const wxString &path) {
  wxLogNull quiet;  // the framework's own reading says what is wrong with the file
  struct stat st;
  if (stat(path.fn_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSettingsBytes)
    return ClassifierSection();
  wxFFile file;
  wxString text;
  if (!file.Open(path, "rb") || !file.ReadAll(&text, wxConvAuto())) return ClassifierSection();
  return ParseClassifierSection(text);
}

bool IsFixedClassifierKey(const wxString &name) {
  return name.IsSameAs("classifier", false) || name.IsSameAs("roc", false);
}

ClassifierSettingReader ClassifierSettingsOf(wxConfigBase &cfg, const ClassifierSection &section) {
  const wxString prefix = "/classifier/";
  return [&cfg, section, prefix](const wxString &key, long def) {
    const wxString name = key.StartsWith(prefix) ? key.Mid(prefix.length()) : wxString();
    if (name.empty() || IsFixedClassifierKey(name) || name.Contains("/")) return ConfigReadInt(cfg, key, def);
    const ClassifierSection::Key *k = section.Find(name);
    return k ? SettingIntFromText(key, k->value, def) : def;
  };
}

namespace {

// The bytes of the file, or false when it cannot be read whole.
bool ReadFileBytes(const wxString &path, std::string *bytes) {
  struct stat st;
  if (stat(path.fn_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSettingsBytes) return false;
  wxFFile file;
  if (!file.Open(path, "rb")) return false;
  bytes->resize(static_cast<size_t>(st.st_size));
  return file.Read(&(*bytes)[0], bytes->size()) == bytes->size() && !file.Error();
}

}  // namespace

PackageLoadOptions PackageLoadOptionsOf(wxConfigBase &cfg, int globalMode, const wxString &settingsPath) {
  PackageLoadOptions options;
  options.globalMode = globalMode;
  options.readClassifierKey = [&cfg] { return cfg.Read("/classifier/classifier", wxString()); };
  // The file as the user wrote it, taken just before the first write.
  std::shared_ptr<std::string> original = std::make_shared<std::string>();
  std::shared_ptr<bool> kept = std::make_shared<bool>(false);
  options.writeClassifierKey = [&cfg, settingsPath, original, kept](const wxString &value) {
    if (!settingsPath.empty() && !*kept) *kept = ReadFileBytes(settingsPath, original.get());
    cfg.Write("/classifier/classifier", value);
    cfg.Flush();
  };
  options.restoreSettingsFile = [&cfg, settingsPath, original, kept](const wxString &value) {
    // The framework's copy first, so that nothing it flushes later undoes the file.
    cfg.Write("/classifier/classifier", value);
    cfg.Flush();
    if (!*kept) return;
    wxLogNull quiet;  // a file that cannot be put back keeps what the framework wrote
    wxTempFile file(settingsPath);
    if (file.IsOpened() && file.Write(original->data(), original->size())) file.Commit();
  };
  return options;
}
