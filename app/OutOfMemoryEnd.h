#pragma once
// The last resort for memory that runs out where no handler of the program can take it:
// in the framework's own thread start and end, or inside its formatting. The batch then
// ends as one that ran out of memory, not with an abort.

#include <string>
#include <vector>

// From now on an exception that nothing catches ends the process with "Not enough
// available computer memory." and status 255 when it is a std::bad_alloc, after removing
// `tempFiles` (the batch's database and cluster temp files, which nothing else would
// finish). Any other one ends it as before. Paths given again replace those given before.
void EndUncaughtOutOfMemory(const std::vector<std::string> &tempFiles);

// Ends the process now as the handler above would for memory that ran out: the line,
// the temp files given, status 255.
[[noreturn]] void EndOutOfMemoryNow();
