#include "batch/Worker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include <wx/utils.h>

#include "batch/Batch.h"
#include "batch/BatchContext.h"
#include "batch/BatchForms.h"
#include "batch/BatchSettings.h"
#include "batch/IdTable.h"
#include "batch/InputFile.h"
#include "foundation/CloudPath.h"
#include "foundation/Digests.h"
#include "foundation/JsonValue.h"
#include "foundation/MetaForm.h"
#include "foundation/TextNumber.h"
#include "foundation/Utf8Text.h"
#include "storage/FftwLock.h"
#include "storage/FileBase.h"
#include "storage/ReaderBuffers.h"
#include "storage/Vfs.h"

namespace {

wxString Int(int value) { return wxString::Format("%d", value); }

wxString StripBlanks(const wxString &text) {
  wxString t = text;
  t.Trim(true).Trim(false);
  return t;
}

// "/@/x" and "\@\x" name the signed-in account's folder: stored paths name the account.
bool IsAccountRelative(const wxString &path) { return path.StartsWith("/@/") || path.StartsWith("\\@\\"); }

wxString WithForwardSlashes(const wxString &path) {
  wxString p = path;
  p.Replace("\\", "/");
  return p;
}

// Why the reader could not take the input, in its own words where it has them. The
// line names the input once: a reader that puts its path in front (QBC) loses it here.
wxString ReaderRefusal(const InputFile *input, const FileBase *reader) {
  wxString reason = reader ? reader->GetError() : "no reader for the extension \"" + input->name.GetExt() + "\"";
  if (reader) reason.StartsWith(reader->GetPath() + ": ", &reason);
  return reason.empty() ? wxString("read failed") : reason;
}

// The input's log line names it as failed; it counts as an error of the input, and
// the reason goes to standard error (log.txt keeps its own line format).
void InputFailed(Batch *batch, InputFile *input, const wxString &path, const wxString &reason) {
  batch->WriteLog(
      wxString::Format("INPUT %s %dx%d ERROR\r\n", nv::EscapeControls(path), input->sampleRate, input->channels));
  ++input->errors;
  Batch::ReportPath(path, reason);
}

// Rows of an input are held while it is read; whatever ends it (an interruption, an
// exception, the batch's abort) writes them, unless the input was lost.
class InputRows {
public:
  explicit InputRows(Batch *batch) : batch_(batch) { batch_->BeginInputRows(); }
  ~InputRows() { batch_->EndInputRows(keep_); }
  void Drop() { keep_ = false; }

private:
  Batch *batch_;
  bool keep_ = true;
};

// " reading <path>" for a worker's failure text, empty between inputs.
wxString InputNamed(const InputFile *input) { return input ? " reading " + input->name.GetFullPath() : wxString(); }

}  // namespace

Worker::Worker(Batch *batch, int index, const BatchSettings *settings, WorkerParts *parts)
    : wxThread(wxTHREAD_JOINABLE),
      batch_(batch),
      index_(index),
      settings_(settings),
      parts_(parts),
      readerBuffers_(new ReaderBuffers) {
  try {
    ok_ = parts_->BuildChain(this, *settings_, &chain_);
  } catch (const std::bad_alloc &) {
    // A stage too large for the memory left: the batch ends as when a stage says it
    // could not be built, and the stages built so far are torn down in their order.
    ok_ = false;
  }
  // Sized before the verdict: the stages of a chain that stopped are torn down too.
  state_.resize(chain_.size());
  for (const std::unique_ptr<WorkerStage> &stage : chain_) {
    if (!stage || !stage->IsOk()) ok_ = false;
  }
  if (!ok_) return;
  beginOrder_ = InTurns(&StageTurns::begin);
  frameOrder_ = InTurns(&StageTurns::frame);
  endOrder_ = InTurns(&StageTurns::end);
}

Worker::~Worker() { Finish(); }

GuanoMetadata &Worker::GetHandedMetadata(size_t stage, int channel) { return state_[stage].handed[Ch(channel)]; }

std::vector<size_t> Worker::InTurns(int StageTurns::*turn) const {
  std::vector<size_t> order;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (chain_[i] && chain_[i]->Turns().*turn != StageTurns::kNone) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return chain_[a]->Turns().*turn < chain_[b]->Turns().*turn; });
  return order;
}

void Worker::Finish() {
  if (finished_) return;
  finished_ = true;
  // Ending the stages writes their last files and rows: memory that runs out there ends
  // the batch as out of memory, and the slot is released whatever happened, or the batch
  // would wait for it for ever.
  try {
    reader_.reset();
    // What the later stages read at their end (the detector's last pulses, the last
    // decisions) is settled first; a detector that failed has nothing to settle.
    for (size_t i : InTurns(&StageTurns::finish)) {
      if (chain_[i]->IsOk()) chain_[i]->EndAll();
    }
    // Each output closes what it still has open as it goes.
    for (size_t i : InTurns(&StageTurns::teardown)) chain_[i].reset();
  } catch (const std::bad_alloc &) {
    batch_->Abort(true);
  } catch (...) {
    batch_->Abort(false);
  }
  chain_.clear();
  batch_->ReleaseWorkerSlot(index_);
}

wxThread::ExitCode Worker::Entry() {
  // Nothing may escape the thread body: the batch would wait for ever for a slot that
  // is never released.
  try {
    // Its inputs may need transforms of sizes planned only when they come.
    if (!FftwPrepareThread()) throw std::bad_alloc();
    PeekSlice();
    while (!batch_->IsStopping()) {
      if (groupNext_ >= group_.size()) {
        DeleteGroupCopies();
        if (!FillGroup()) break;
      }
      InputFile *input = group_[groupNext_++];
      const bool done = ProcessInput(input);
      input->namesSettled.store(true, std::memory_order_release);
      batch_->InputDone(done);
    }
  } catch (const std::bad_alloc &) {
    // The abort first: the line that names the failure needs memory too.
    batch_->Abort(true);
    SayFailure([this] { return wxString::Format("Worker %d ran out of memory%s", index_, InputNamed(input_)); }, true);
  } catch (const std::exception &e) {
    batch_->Abort(false);
    SayFailure(
        [&] {
          return wxString::Format("Worker %d failed%s: %s", index_, InputNamed(input_), wxString::FromUTF8(e.what()));
        },
        false);
  } catch (...) {
    batch_->Abort(false);
    SayFailure([this] { return wxString::Format("Worker %d failed%s", index_, InputNamed(input_)); }, false);
  }
  try {
    DeleteGroupCopies();
  } catch (const std::bad_alloc &) {
    batch_->Abort(true);
  }
  Finish();
  return 0;
}

template <typename Text>
void Worker::SayFailure(const Text &text, bool outOfMemory) {
  try {
    batch_->WorkerFailed(text(), outOfMemory);
  } catch (const std::bad_alloc &) {
    // Without its line: the batch still ends as out of memory.
    batch_->Abort(true);
  }
}

bool Worker::FillGroup() {
  group_.clear();
  groupNext_ = 0;
  uint64_t total = 0;
  while (total < kGroupBytes && group_.size() < static_cast<size_t>(kGroupInputs)) {
    InputFile *input = batch_->NextInputFile(index_);
    if (!input) break;
    total += input->size;
    const wxString path = input->name.GetFullPath();
    // Many small objects would each pay a round trip while being read.
    if (total < kGroupBytes && VfsIsCloudPath(path)) {
      const wxString copy =
          batch_->GetContext().tempDir + wxString::Format("job_%ld_%d_%d.tmp", static_cast<long>(wxGetProcessId()),
                                                          index_, static_cast<int>(group_.size()));
      // The store's requests have had their retries: a copy that still fails loses the
      // input, with the copy's cause (a copy left half-made is never read).
      wxString reason;
      if (VfsCopyFile(path, copy, true, &reason)) {
        input->localCopy = copy;
      } else {
        input->copyFailure = reason.empty() ? wxString("unknown error") : reason;
      }
    }
    group_.push_back(input);
  }
  return !group_.empty();
}

void Worker::DeleteGroupCopies() {
  for (InputFile *input : group_) {
    if (input->localCopy.empty()) continue;
    VfsRemoveFile(input->localCopy);
    input->localCopy.clear();
  }
  group_.clear();
  groupNext_ = 0;
}

bool Worker::ProcessInput(InputFile *input) {
  input_ = input;
  reader_.reset();

  const RecordingKindEntry *kind = RecordingKindOfExtension(input->name.GetExt());
  if (kind) ++input->inputsOfKind[static_cast<int>(kind->kind)];
  if (!input->refusal.empty()) {
    InputFailed(batch_, input, input->name.GetFullPath(), input->refusal);
    return true;
  }
  if (!input->copyFailure.empty()) {
    LoseInput(input, input->name.GetFullPath(), "the copy made ahead of reading failed: " + input->copyFailure);
    return true;
  }
  // The runner's filter lists no file of no kind, but it lists the sub-folders the walk
  // could not read: one that vanished before it could be refused has no reader.
  if (kind) reader_ = parts_->OpenReader(input, kind->kind, *this, readerBuffers_.get());
  if (reader_) {
    if (reader_->IsZeroCrossing()) {
      input->sampleRate = 0;
      input->channels = 1;
      input->zeroCrossing = true;
    } else {
      input->sampleRate = reader_->GetSampleRate();
      input->channels = reader_->GetChannels();
    }
  }
  const wxString path = input->name.GetFullPath();
  if (reader_ && reader_->HasReadFailure()) {
    LoseInput(input, path, ReaderRefusal(input, reader_.get()));
    return true;
  }
  if (!reader_ || !reader_->IsOk()) {
    InputFailed(batch_, input, path, ReaderRefusal(input, reader_.get()));
    return true;
  }
  // A stage that would take the input but cannot handle it makes it an unreadable one.
  wxString refusal;
  if (!StagesCanTake(&refusal)) {
    InputFailed(batch_, input, path, refusal);
    return true;
  }
  batch_->WriteLog(
      wxString::Format("INPUT %s %dx%d\r\n", nv::EscapeControls(path), input->sampleRate, input->channels));
  if (reader_->IsTimeExpansionAssumed()) batch_->NoteAssumedTimeExpansion();
  // What the reader took on trust is said once, with the input's name.
  if (!reader_->GetWarning().empty()) Batch::ReportPath(path, reader_->GetWarning());
  const size_t saidAtOpening = reader_->GetWarning().length();

  zeroCrossing_ = reader_->IsZeroCrossing();
  InputRows rows(batch_);
  if (!BeginStages(input)) return false;
  GuanoMetadata &meta = reader_->meta;
  StartRecording(input, meta);
  const bool readToEnd = ReadFrames(input, meta);
  // And what it met while reading (a damaged block passed over).
  const wxString metWhileReading = reader_->WarningSince(saidAtOpening);
  if (!metWhileReading.empty()) Batch::ReportPath(path, metWhileReading);

  // A recording read only in part is no shorter recording: its detections, files and
  // rows go, and the batch says it could not be read.
  if (reader_->HasReadFailure()) {
    for (size_t i : ends_) chain_[i]->DropFile();
    rows.Drop();
    LoseInput(input, path, ReaderRefusal(input, reader_.get()));
    return true;
  }
  if (!batch_->IsAborted()) EndRecording(meta);
  // A reader that stops part-way for what the file holds is named as failed, keeps what
  // it gave and no fingerprint.
  if (!reader_->IsOk() && !batch_->IsAborted()) {
    InputFailed(batch_, input, path, ReaderRefusal(input, reader_.get()));
    return true;
  }
  // An input cut short by an interruption keeps the rows of what was read, but no
  // fingerprint: it was not read whole.
  if (batch_->IsAborted() || !readToEnd) return false;
  const uint8_t *digest = reader_->GetAudioDigest();
  if (digest) {
    const wxString fingerprint = Base64Encode(digest, 16);
    meta.Set("QB|*FINGERPRINT", fingerprint);
    batch_->WriteFileRecords(meta, fingerprint, true);
  }
  return true;
}

bool Worker::StagesCanTake(wxString *reason) const {
  for (const std::unique_ptr<WorkerStage> &stage : chain_) {
    if (!stage->CanTake(*reader_, reason)) return false;
  }
  return true;
}

bool Worker::BeginStages(InputFile *input) {
  for (size_t i : beginOrder_) {
    state_[i].taking = chain_[i]->BeginFile(input, reader_.get());
    state_[i].decisionRowOut = {};
    if (!chain_[i]->IsOk()) {
      batch_->Abort(true);
      return false;
    }
  }
  framesBefore_.clear();
  framesAfter_.clear();
  for (size_t i : frameOrder_) {
    if (!state_[i].taking) continue;
    (chain_[i]->Turns().frame < StageTurns::kAfterSegmentEnds ? framesBefore_ : framesAfter_).push_back(i);
  }
  ends_.clear();
  writesFiles_ = false;
  for (size_t i : endOrder_) {
    if (state_[i].taking) ends_.push_back(i);
    if (state_[i].taking && chain_[i]->WritesSegmentFiles()) writesFiles_ = true;
  }
  return true;
}

void Worker::StartRecording(InputFile *input, GuanoMetadata &meta) {
  // For zero-crossing input the reader's synthesised rate and frame length: the input's
  // own rate is 0 there.
  rate_ = reader_->GetSampleRate();
  frameLength_ = reader_->GetFrameLength();
  channels_ = reader_->GetChannels() >= 2 ? 2 : 1;
  int64_t longest = settings_->maxSegmentSeconds;
  for (size_t i = 0; i < chain_.size(); ++i) {
    const int stageLongest = state_[i].taking ? chain_[i]->LongestSegmentSeconds(*reader_) : 0;
    if (stageLongest > 0 && (longest <= 0 || stageLongest < longest)) longest = stageLongest;
  }
  maxFrames_ = frameLength_ > 0 ? static_cast<int64_t>(rate_) * longest / frameLength_ : 0;
  frameCount_ = 0;
  for (int c = 0; c < kMaxChannels; ++c) {
    segmentFrames_[c] = 0;
    segmentStarted_[c] = false;
  }

  FillRecordingMetadata(meta);
  // The span its output names can take, for the inputs after it (see StartSegment). An
  // input no stage writes files for names nothing.
  input->PublishOpenedFrames(writesFiles_ ? 0 : std::numeric_limits<int32_t>::max());
  input->PublishNameSpan(input->HasStartTime(), input->startTime.totalMs, RecordingLengthMs(*input, *reader_), rate_,
                         frameLength_);
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (state_[i].taking) chain_[i]->RecordingReady(input, meta);
  }
}

bool Worker::ReadFrames(InputFile *input, GuanoMetadata &meta) {
  const unsigned channelBits = channels_ == 2 ? 3u : 1u;
  unsigned active = 0;
  while (reader_->IsOk() && !batch_->IsStopping()) {
    int maskIn = 0, latitude = 0, longitude = 0, tag = 0;
    const int16_t *samples = reader_->ReadFrame(&maskIn, &latitude, &longitude, &tag);
    input->bytesRead.store(static_cast<uint64_t>(reader_->GetBytePosition()), std::memory_order_relaxed);
    if (!samples) return true;
    unsigned mask = static_cast<unsigned>(maskIn) & channelBits;

    const unsigned rising = mask & ~active;
    if (rising) {
      for (int c = 0; c < channels_; ++c) {
        if (rising & (1u << c)) StartSegment(c, tag, latitude, longitude, meta);
      }
    }
    ++frameCount_;

    for (size_t i : framesBefore_) chain_[i]->Frame(samples, mask, tag, latitude, longitude);

    unsigned ended = 0;
    for (int c = 0; c < channels_; ++c) {
      const unsigned bit = 1u << c;
      if (mask & bit) ++segmentFrames_[c];
      if (((mask & bit) && maxFrames_ > 0 && segmentFrames_[c] >= maxFrames_) || ((active & bit) && !(mask & bit))) {
        ended |= bit;
        SetSegmentLength(c);
        HandOver(c);
      }
    }

    for (size_t i : framesAfter_) chain_[i]->Frame(samples, mask, tag, latitude, longitude);

    if (ended) {
      for (int c = 0; c < channels_; ++c) {
        const unsigned bit = 1u << c;
        if (!(ended & bit)) continue;
        if (mask & bit) {
          // The length limit: the detection goes on as a new segment at the next frame.
          EndSegmentExplicitly(c, false);
          mask &= ~bit;
        }
        WriteSegmentRows(c);
      }
    }
    active = mask;
    // The segments starting in this frame have opened their files.
    if (writesFiles_) input->PublishOpenedFrames(frameCount_);
  }
  return false;
}

void Worker::EndRecording(GuanoMetadata &meta) {
  for (int c = 0; c < channels_; ++c) {
    if (segmentFrames_[c] == 0 && !zeroCrossing_) continue;
    // A zero-crossing input always gets its one segment, even without frames.
    if (!segmentStarted_[c]) StartSegment(c, 0, 0, 0, meta);
    SetSegmentLength(c);
    EndSegmentExplicitly(c, true);
    WriteSegmentRows(c);
  }
}

void Worker::LoseInput(InputFile *input, const wxString &path, const wxString &cause) {
  input->lost = true;
  InputFailed(batch_, input, path, cause);
  batch_->InputUnread();
}

wxString Worker::StoredPath(const wxString &path) const {
  if (!IsAccountRelative(path)) return path;
  return "/@" + batch_->GetContext().accountRoot + WithForwardSlashes(path).Mid(3);
}

bool Worker::RecordingStart(const InputFile &input, FileBase &reader, const wxString &given, Timestamp *parsed) {
  parsed->SetEpoch(0);
  if (!given.empty() && parsed->ParseRecordingTime(given)) return true;
  wxString when;
  if (input.nameTimestamp) {
    const Timestamp &t = input.startTime;
    when = wxString::Format("%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                            static_cast<int>(t.milliseconds));
  } else if (reader.IsZeroCrossing()) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    reader.GetDateTime(&y, &mo, &d, &h, &mi, &sec, &ms);
    if (y > 0) when = wxString::Format("%04d-%02d-%02dT%02d:%02d:%02d.%03d", y, mo, d, h, mi, sec, ms);
  }
  return !when.empty() && parsed->ParseDateTime(when);
}

int64_t Worker::RecordingLengthMs(const InputFile &input, FileBase &reader) {
  const int rate = reader.GetSampleRate();
  if (rate <= 0) return -1;
  // The larger of what the reader counts and what the file's bytes could hold as 16-bit
  // samples: a header's count is only a claim.
  const int channels = reader.GetChannels() >= 2 ? 2 : 1;
  const int64_t samples = std::max<int64_t>(reader.GetSampleCount(), 0);
  const int64_t bySize = static_cast<int64_t>(input.size / (2u * static_cast<unsigned>(channels)));
  return std::max(samples, bySize) * 1000 / rate;
}

void Worker::PeekSlice() {
  const BatchSettings &s = *settings_;
  if ((s.clusterMode != 1 && s.clusterMode != 2) || (s.wavEnable == 0 && s.zcEnable == 0)) return;
  // A worker's slice is read only once the workers before it are through with theirs:
  // the span each of its recordings names files in is known before, from its header, so
  // that a later slice waits only for a recording its names could meet.
  for (InputFile *input : batch_->SliceOf(index_)) {
    if (batch_->IsStopping()) return;
    const RecordingKindEntry *kind = RecordingKindOfExtension(input->name.GetExt());
    if (!kind || !input->refusal.empty() || VfsIsCloudPath(input->name.GetFullPath())) continue;
    std::unique_ptr<FileBase> reader = parts_->OpenReader(input, kind->kind, *this, readerBuffers_.get());
    if (!reader || !reader->IsOk()) continue;
    GuanoMetadata meta = reader->meta;
    if (MetaForm *project = BatchForm("project")) project->ToMetadata(meta);
    Timestamp start;
    const bool dated = RecordingStart(*input, *reader, meta.Get("Timestamp"), &start);
    input->PublishNameSpan(dated, start.totalMs, RecordingLengthMs(*input, *reader), reader->GetSampleRate(),
                           reader->GetFrameLength());
  }
}

void Worker::FillRecordingMetadata(GuanoMetadata &meta) {
  InputFile *input = input_;
  const BatchSettings &s = *settings_;

  const wxString fileNote = meta.Get("Note");
  const wxString filePosition = meta.Get("Loc Position");
  bool projectSetNote = false;
  if (MetaForm *project = BatchForm("project")) {
    project->ToMetadata(meta);
    // Whether the form writes a note, also one equal to the file's own: it writes into a
    // record whose note (when the file has one) no form can hold.
    const wxString unheld = fileNote.empty() ? wxString() : wxString("\x01");
    GuanoMetadata probe;
    probe.Set("Note", unheld);
    project->ToMetadata(probe);
    projectSetNote = probe.Get("Note") != unheld;
  }
  const wxString projectNote = meta.Get("Note");
  // A place the project gives is published no more exactly than the recording's own.
  if (meta.Get("Loc Position") != filePosition) meta.RoundPosition(s.gpsFuzz);

  // A time the program cannot read is no time: the recording is dated as if the file
  // had none, and no output carries the unreadable text on.
  Timestamp parsed;
  const wxString given = meta.Get("Timestamp");
  const bool dated = RecordingStart(*input, *reader_, given, &parsed);
  if (dated) {
    input->startTime = parsed;
    meta.Set("Timestamp", parsed.IsoString());
  } else if (!given.empty()) {
    meta.Set("Timestamp", "");
    // The recorder record takes its time from that text when it has none of its own.
    RecordingInfo &record = reader_->info;
    Timestamp recorded;
    if (!record.timestamp.empty() && !recorded.ParseRecordingTime(record.timestamp)) {
      record.timestamp.clear();
      record.zone.clear();
    }
  }

  const wxString note = StripBlanks(projectSetNote ? fileNote + "\r\n" + projectNote : fileNote);
  meta.Set("Note", note);
  reader_->info.notes = note;
  wxString noteKey;
  bool noteNew = false;
  const int noteId = batch_->GetNoteTable().Intern(note, noteKey, noteNew);
  meta.Set("QB|*NOTEID", Int(noteId));
  meta.Set("QB|*NOTEMD5", noteKey);
  if (noteNew) batch_->WriteNoteRecord(noteId, noteKey, note);

  // The relative folder was made once, on the main thread, when the input was listed.
  meta.Set("QB|*FOLDER", input->relativeFolder);
  meta.Set("QB|*FILE", input->name.GetFullName());
  meta.Set("QB|*INFILE", input->name.GetFullName());
  meta.Set("QB|*INDRIVELABEL", s.inputDriveLabel);
  meta.Set("QB|*OUTDRIVELABEL", s.outputDriveLabel);

  auto qualifiedFolder = [this](const wxString &folder) {
    if (!IsAccountRelative(folder)) return folder;
    return "/@" + batch_->GetContext().accountId + WithForwardSlashes(folder).Mid(2);
  };
  meta.Set("QB|*INDIR", qualifiedFolder(s.inputDirectory));
  meta.Set("QB|*OUTDIR", qualifiedFolder(s.outputDirectory));

  const wxString path = StoredPath(input->name.GetFullPath());
  wxString pathKey;
  bool pathNew = false;
  const int pathId = batch_->GetPathTable().Intern(s.inputDriveLabel + "*" + path, pathKey, pathNew);
  meta.Set("QB|*PATH", path);
  meta.Set("QB|*DRIVELABEL", s.inputDriveLabel);
  meta.Set("QB|*PATHID", Int(pathId));
  meta.Set("QB|*PATHMD5", pathKey);
  meta.Set("QB|*INPATH", path);
  meta.Set("QB|*INPATHID", Int(pathId));
  meta.Set("QB|*INPATHMD5", pathKey);

  const wxString audio = meta.Get("QB|Cricketbox|Audio settings");
  if (reader_->GetChannels() == 2) {
    JsonValue tree;
    if (!audio.empty() && tree.Parse(audio)) {
      for (int c = 0; c < 2; ++c) {
        JsonValue *element = tree.Find(wxString::Format("[%d]", c), false);
        if (element) meta.Set(wxString::Format("QB|*SETTINGS%d", c), "[" + element->ToString() + "]");
      }
    }
  } else {
    meta.Set("QB|*SETTINGS0", audio);
  }

  batch_->WriteFileRecords(meta, wxString(), true);
}

void Worker::StartSegment(int c, int tag, int latitude, int longitude, GuanoMetadata &recording) {
  recorder_[c] = reader_->info;
  GuanoMetadata &seg = segment_[c];
  seg = recording;
  for (const char *key : {"QB|*FILE", "QB|*DRIVELABEL", "QB|*PATH", "QB|*PATHID", "QB|*PATHMD5"}) seg.Set(key, "");
  seg.Set("QB|*CHANNEL", Int(c));
  // The rows of a stage's file come only from what this segment writes.
  for (StageState &state : state_) state.handed[c] = GuanoMetadata();

  const long offsetMs =
      rate_ > 0 ? static_cast<long>(frameLength_ * (static_cast<double>(frameCount_) * 1000.0) / rate_ + 0.5) : 0;
  // A name two recordings give goes to the earlier one: its files are named first.
  if (writesFiles_) batch_->WaitForEarlierNames(*input_, offsetMs);
  const wxString offset = nv::FormatC("%.6g", offsetMs / 1000.0);
  seg.Set("QB|*OFFSET", offset);
  if (offsetMs > 0) seg.Set("QB|Noctivagrant|Offset", offset);

  channelName_[c] = input_->OutputName(offsetMs, c, tag);
  channelAltName_[c] = input_->OutputName(offsetMs, c, 60);
  fileName_[c] = input_->OutputName(offsetMs, -1, tag);
  fileAltName_[c] = input_->OutputName(offsetMs, -1, 60);

  if (input_->HasStartTime()) {
    Timestamp t = input_->startTime;
    t.AddSeconds(offsetMs / 1000, static_cast<double>(offsetMs % 1000));
    const wxString iso = t.IsoString();
    seg.Set("Timestamp", iso);
    wxString recorderTime = iso;
    if (recorderTime.length() > 10) recorderTime[10] = ' ';
    recorder_[c].timestamp = recorderTime;
  }
  if (latitude != 0 || longitude != 0) {
    const int alat = std::abs(latitude), alon = std::abs(longitude);
    char buf[96];
    snprintf(buf, sizeof buf, ",%d.%05d,%c,%d.%05d,%c", alat / 100000, alat % 100000, latitude < 0 ? 'S' : 'N',
             alon / 100000, alon % 100000, longitude < 0 ? 'W' : 'E');
    recorder_[c].location = wxString::FromUTF8(buf);
    snprintf(buf, sizeof buf, "%.5f %.5f", latitude / 100000.0, longitude / 100000.0);
    seg.Set("Loc Position", wxString::FromUTF8(buf));
  }
  segmentStarted_[c] = true;
}

void Worker::SetSegmentLength(int c) {
  double seconds = 0;
  if (zeroCrossing_) {
    const int points = reader_->GetPointCount();
    const double *times = reader_->GetTimes();
    if (points > 0 && times) seconds = times[points - 1] / 1000000.0;
  } else if (rate_ > 0) {
    seconds = static_cast<double>(frameLength_) * static_cast<double>(segmentFrames_[c]) / rate_;
  }
  segment_[c].Set("Length", nv::FormatC("%.06f", seconds));
}

void Worker::HandOver(int c) {
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (state_[i].taking && chain_[i]->WritesSegmentFiles()) state_[i].handed[c] = segment_[c];
  }
}

void Worker::EndSegmentExplicitly(int c, bool endOfFile) {
  for (size_t i : ends_) {
    WorkerStage *stage = chain_[i].get();
    // A zero-crossing input passes through whole: its file ends only with the input.
    if (zeroCrossing_ && !endOfFile && stage->KeepsZeroCrossingInputWhole()) continue;
    // What the stages before it added to the segment (the noise statistics) goes with it.
    if (stage->WritesSegmentFiles()) state_[i].handed[c] = segment_[c];
    stage->EndChannel(c);
  }
}

void Worker::WriteSegmentRows(int c) {
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (chain_[i]->WritesSegmentFiles()) batch_->WriteFileRecords(state_[i].handed[c], wxString(), false);
  }
  for (size_t i = 0; i < chain_.size(); ++i) {
    StageState &state = state_[i];
    if (!state.taking || !chain_[i]->DecidesSegments() || (zeroCrossing_ && state.decisionRowOut[c])) continue;
    batch_->WriteAutoIdRecords(segment_[c]);
    state.decisionRowOut[c] = zeroCrossing_;
  }
  segmentFrames_[c] = 0;
}
