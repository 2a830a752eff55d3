// The reader fuzz targets' seeds and findings, replayed in every build with
// the checks a reader must pass on any input.
#include "ReaderTestUtil.h"

#include "storage/FileQbc.h"
#include "storage/FileWav.h"
#include "storage/VirtualFile.h"

#include <gtest/gtest.h>

#include <wx/dir.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace {

std::vector<std::pair<wxString, std::vector<uint8_t>>> Corpus(const char* name) {
    std::vector<std::pair<wxString, std::vector<uint8_t>>> inputs;
    wxArrayString files;
    wxDir::GetAllFiles(wxString(NV_SOURCE_DIR) + "/fuzz/corpus/" + name, &files, wxEmptyString, wxDIR_FILES);
    for (const wxString& f : files) {
        std::ifstream in(std::string(f.utf8_str()), std::ios::binary);
        inputs.emplace_back(f, std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    return inputs;
}

void Check(FileBase& r, const wxString& file) {
    if (!r.IsOk()) {
        EXPECT_FALSE(r.GetError().empty()) << file;
        return;
    }
    const DrainedFrames d = Drain(r);
    EXPECT_TRUE(d.nullAgain) << file;
    EXPECT_NE(r.GetAudioDigest(), nullptr) << file;
    for (int m : d.masks) EXPECT_EQ(m & ~((1 << r.GetChannels()) - 1), 0) << file;
    r.SeekToFrame(d.frames / 2);
    Drain(r);
}

}  // namespace

TEST(ReaderFuzzCorpus, Wav) {
    const auto inputs = Corpus("wav");
    ASSERT_FALSE(inputs.empty());
    for (const auto& in : inputs) {
        BatchSettings s = ReaderSettings(in.second.size() % 2 ? 0.001 : 0, in.second.size() % 3 == 0);
        FileWav r(wxFileName("fuzz.wav"), std::make_unique<VirtualFile>(in.second), s, 0);
        Check(r, in.first);
        if (r.IsOk()) {
            EXPECT_GE(r.GetTimeExpansion(), 1) << in.first;
        }
    }
}

TEST(ReaderFuzzCorpus, Qbc) {
    const auto inputs = Corpus("qbc");
    ASSERT_FALSE(inputs.empty());
    for (const auto& in : inputs) {
        BatchSettings s = ReaderSettings(in.second.size() % 2 ? 0.001 : 0, in.second.size() % 3 == 0);
        FileQbc r(wxFileName("fuzz.qbc"), std::make_unique<VirtualFile>(in.second), s);
        Check(r, in.first);
    }
}
