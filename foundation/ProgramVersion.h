#pragma once
// The program's version as its outputs name it: the log and ID summary headers, the KML
// track, the GUANO and recorder metadata of every file it writes, the batch rows and the
// usage text. One value, so no output can name another; the build takes its numbers
// from this line (CMakeLists.txt), so it is written nowhere else.

constexpr char kProgramVersion[] = "5.1.9g";
