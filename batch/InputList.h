#pragma once
// The list of input recordings of a batch: read from a file list or walked from the
// input folder, then filtered by folder and extension.

#include <wx/arrstr.h>
#include <wx/string.h>

#include "storage/RecordingKinds.h"

// Lines of a file list: a line feed ends a line (kept even when empty), carriage
// returns are dropped, a last line without a line feed is not used. Bytes are read as
// UTF-8, or as Latin-1 where that fails; a UTF-8 byte-order mark at its start is passed
// over. False when the list is not there, and also, with *reason set, when it is no
// regular file (a folder, a pipe, a device) or cannot be opened or read to its end: a
// list cut short would be a shorter batch that looks whole.
bool ReadFileList(const wxString &path, wxArrayString *lines, wxString *reason = nullptr);

// Whether an extension (compared exactly) names a recording of an enabled kind.
bool IsAcceptedInput(const wxString &extension, RecordingKindSet kinds);

// A folder's components after normalisation ("." and ".." resolved, "~" expanded, made
// absolute; cloud paths split as they stand), the volume first when there is one.
wxArrayString FolderComponents(const wxString &folder);

// True when folder is outer or lies below it, compared component by component, so
// "/d/outdoor" is not inside "/d/out".
bool IsInsideFolder(const wxString &folder, const wxString &outer);

// The enabled kinds as a message shows them: "wav, qbc, zc" (those enabled), "none".
wxString EnabledInputTypes(RecordingKindSet kinds);

// Keeps, in order, the entries whose extension is accepted; entries inside the output
// folder are dropped when that folder is nested deeper than the input folder, so that
// outputs written there are never read back as inputs.
wxArrayString FilterInputList(const wxArrayString &entries, const wxString &inputFolder, const wxString &outputFolder,
                              RecordingKindSet kinds);
