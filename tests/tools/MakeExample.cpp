// nv-make-example: writes the synthetic example recordings into a folder.
//   nv-make-example FOLDER                 the example set (two sites, 250 and 384 kHz)
//   nv-make-example FOLDER --bulk N MB     N files of about MB megabytes each (throughput runs)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/ExampleRecordings.h"

int main(int argc, char **argv) {
  if (argc != 2 && !(argc == 5 && std::string(argv[2]) == "--bulk")) {
    fprintf(stderr, "usage: nv-make-example FOLDER [--bulk FILES MEGABYTES]\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::string error;
  if (argc == 5) {
    const int files = atoi(argv[3]);
    const long megabytes = atol(argv[4]);
    if (files < 1 || megabytes < 1) {
      fprintf(stderr, "nv-make-example: FILES and MEGABYTES must be at least 1\n");
      return 2;
    }
    if (!fixtures::WriteBulkFolder(folder, files, static_cast<uint64_t>(megabytes) << 20, &error)) {
      fprintf(stderr, "nv-make-example: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  std::vector<std::string> written;
  if (!fixtures::WriteExampleFolder(folder, fixtures::ExampleSet(), &written, &error)) {
    fprintf(stderr, "nv-make-example: %s\n", error.c_str());
    return 1;
  }
  for (const std::string &path : written) printf("%s\n", path.c_str());
  return 0;
}
