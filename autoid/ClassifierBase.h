#pragma once
// The species classifier interface, made by the package loader. The base answers every
// query with "nothing", so a generation that leaves an operation alone reports nothing
// for it. Loading is each generation's own (one model member, or member by member):
// the package loader knows which it made, and each load says why it failed.

#include <functional>

#include <wx/stream.h>
#include <wx/string.h>

// One integer key of the settings file ("/classifier/" + a class code, "/classifier/roc"),
// or def when it is not there. The batch makes it from its settings file: a classifier
// never reads that file itself.
using ClassifierSettingReader = std::function<long(const wxString &key, long def)>;

class ClassifierBase {
public:
  virtual ~ClassifierBase() {}
  virtual bool IsOk() { return false; }
  virtual int GetClassCount() { return 0; }
  virtual wxString GetClassCode(int classIndex) { return wxString(); }
  virtual wxString GetClassName(int classIndex) { return wxString(); }
  virtual wxString GetClassAltName(int classIndex) { return wxString(); }
  virtual int GetSortedClass(int position) { return 0; }
  // Enables classes and selects the roc from the keys read gives; an empty reader reads
  // as a settings file without those keys.
  virtual int LoadSettings(const ClassifierSettingReader &read) { return 0; }
  int LoadSettings() { return LoadSettings(ClassifierSettingReader()); }
  virtual void SelectRoc(int rocIndex) {}
  virtual bool IsConfigured() { return false; }
  virtual int GetVersion() { return 0; }
  virtual bool IsClassEnabled(int classIndex) { return false; }
  virtual int GetRocIndex() { return 0; }
  virtual int GetRocIndexFor(int classIndex) { return 0; }
  virtual int GetMatrix(int trueClass, int reportedClass, int step) { return 0; }
  virtual int GetMatrixTotal(int trueClass) { return 0; }
  virtual int GetSlotClass(int slot) { return 0; }
  virtual int GetSlotIndex(int slot) { return 0; }
  virtual int GetSlotCount(int classIndex) { return 0; }
  virtual const void *GetTemplate(int classIndex, int slot) { return nullptr; }
};

class Classifier;
class Classifier4;

// A loaded classifier as its users take it: the common interface and the one typed
// pointer of its generation (the other is null); all three null without one.
struct ClassifierInUse {
  ClassifierBase *base = nullptr;
  Classifier *firstGen = nullptr;
  Classifier4 *secondGen = nullptr;

  bool IsLoaded() const { return base != nullptr; }
  // Auto-ID is on exactly when a classifier is loaded and configured.
  bool IsActive() const { return base != nullptr && base->IsConfigured(); }
  // Whether the loaded one is of that generation.
  bool IsFirstGen() const;
  bool IsSecondGen() const;
};
