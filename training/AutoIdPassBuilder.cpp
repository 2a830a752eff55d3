/*
 * Writes pass.dat from a clustering table: a magic tag, the class and cluster counts, the table's
 * matrix as floats, then every class name followed by every cluster name as text. Both
 * constructors end in Build; the one given settings reads the table into a local that lives only
 * while Build runs.
 */
#include "training/AutoIdPassBuilder.h"

#include "training/TrainingMember.h"

AutoIdPassBuilder::AutoIdPassBuilder(const TrainingSettings &settings) {
  const TrainingTable table(settings);
  Build(settings, table);
}

AutoIdPassBuilder::AutoIdPassBuilder(const TrainingSettings &settings, const TrainingTable &table) {
  Build(settings, table);
}

void AutoIdPassBuilder::Build(const TrainingSettings &settings, const TrainingTable &table) {
  if (!table.IsOk()) {
    error_ = table.GetError();
    return;
  }
  // A class without a row would never be named: refused as the calls member refuses it.
  if (!table.CheckUsed(&error_)) return;
  const std::vector<wxString> &classes = table.Classes(), &clusters = table.Clusters();
  TrainingMember member;
  member.Magic("PaDa");
  member.Int(static_cast<int32_t>(classes.size()));
  member.Int(static_cast<int32_t>(clusters.size()));
  for (float value : table.Matrix()) member.Float(value);
  // Class names come before cluster names; the first name Text refuses ends the build before
  // anything is written.
  for (const std::vector<wxString> *names : {&classes, &clusters})
    for (const wxString &name : *names)
      if (!member.Text(name)) {
        error_ = wxString::Format("Name too long for pass.dat: %s", name);
        return;
      }
  // Checked only once the whole member is built, so stopping here leaves no file.
  if (TrainingStopped(settings, "pass.dat", &error_)) return;
  ok_ = WriteTrainingMember(settings.outputDirectory, "pass.dat", member, &error_);
}
