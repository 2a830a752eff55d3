#pragma once
// The sections and keys of the settings file that the program reads, taken from the
// declared settings (SettingsTable.h), and the check of a file against them. A key or section nobody reads is nearly
// always a typing error ("enabel0", "[output/wave]"), and one that would otherwise switch an output off without a word;
// the check names each such entry, with the nearest key the program does read when one is close. The batch then runs as
// it would without them.
//
// The framework looks keys and sections up whatever their case, so they are compared
// here the same way; the species keys of [classifier] are the classifier's own codes and
// are compared exactly.

#include <vector>

#include <wx/confbase.h>
#include <wx/string.h>

// Whether the program reads this key ("/output/wav/enable0"; case ignored). The species
// keys of [classifier] are not in the list.
bool IsReadSettingKey(const wxString &key);

// One line per entry of cfg that nothing reads (without "Warning: " and the line end),
// naming the settings file fileName: a section, once for the section, or a key of a
// section that is read. A [classifier] key other than the fixed ones is a species key:
// with a loaded classifier (speciesCodes, its class codes) it is named when no class has
// exactly that code; without one only when it is a near miss of a fixed key.
// part picks the entries looked at: all, all but the keys of [classifier], or those keys
// alone. Start-up names the others before it reads any value (so that a refusal of the
// settings comes after what may explain it) and the keys of [classifier] once it knows
// the classifier's codes.
enum class SettingsCheckPart { kAll, kAllButClassifierKeys, kClassifierKeys };
std::vector<wxString> UnreadSettings(wxConfigBase &cfg, const wxString &fileName,
                                     const std::vector<wxString> *speciesCodes,
                                     SettingsCheckPart part = SettingsCheckPart::kAll);

// UnreadSettings as warning lines on standard error, at most a few dozen and then a count.
void WarnUnreadSettings(wxConfigBase &cfg, const wxString &fileName, const std::vector<wxString> *speciesCodes,
                        SettingsCheckPart part = SettingsCheckPart::kAll);

// The candidate closest to name (case ignored) when it is close enough to be a typing
// error of it (at most two edits, a swap of two neighbours counting as one, and at most
// half its letters); empty otherwise.
wxString NearestName(const wxString &name, const std::vector<wxString> &candidates);
