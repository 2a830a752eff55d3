/*
 * Builds the normalisation statistics, the labelled-class data and the names for a clustering
 * model, writes them to a state file and reads them back. Serialize writes a fixed header, then
 * the statistics, the state model, the cluster means and spreads, and in labelled mode (mode 2)
 * the per-cluster class flags and pairwise Winnow weights. NUL-terminated UTF-8 names come last,
 * and their offset is patched into the header. Read parses and checks the header, holds every
 * count against the stream's length, reads each section in file order into locals, and changes the
 * model and settings only after all of them pass. Classify normalises a detection's frames, builds
 * its vector, ranks the nearest clusters and, in labelled mode, lets the pairwise classifiers vote
 * on classes.
 */
#include "cluster/ClusterModel.h"

#include "foundation/ByteView.h"
#include "foundation/CloudPath.h"
#include "storage/Vfs.h"
#include "storage/VirtualTempFile.h"

#include <wx/log.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace {

// On reading, the version must match exactly, while the revision is only stored: a loaded revision
// of 0 changes how NearestClusters votes.
constexpr uint8_t kVersion = 1;
constexpr uint8_t kRevision = 3;
constexpr uint8_t kFlagPairwise = 0x01;
constexpr uint8_t kFlagUltrasonic = 0x02;
// Damaged sizes never allocate ahead of the bytes that carry them.
constexpr size_t kReadChunk = 1 << 20;

void PutU32BE(std::vector<uint8_t> &out, uint32_t v) {
  // The most significant byte goes first: 0x01020304 is written as 01 02 03 04.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <typename T>
void PutLE(std::vector<uint8_t> &out, T value) {
  uint8_t b[sizeof(T)];
  // The bytes are copied rather than the value cast, and reversed on a big-endian host, so the
  // output is little-endian on every host.
  std::memcpy(b, &value, sizeof(T));
  if (!HostIsLittleEndian()) std::reverse(b, b + sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

template <typename T>
T GetLE(const uint8_t *p) {
  uint8_t b[sizeof(T)];
  // Going through memcpy lets p point at any byte, aligned or not.
  std::memcpy(b, p, sizeof(T));
  if (!HostIsLittleEndian()) std::reverse(b, b + sizeof(T));
  T v;
  std::memcpy(&v, b, sizeof(T));
  return v;
}

uint32_t GetU32BE(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool ReadExact(wxInputStream &in, void *buffer, size_t n) {
  // A zero-length read succeeds without touching the stream.
  if (n == 0) return true;
  in.Read(buffer, n);
  return in.LastRead() == n;
}

// Reads n bytes, growing the buffer only as they arrive.
bool ReadGrowing(wxInputStream &in, uint64_t n, std::vector<uint8_t> &out) {
  out.clear();
  while (n > 0) {
    // At most 1 MiB is added per pass, so a damaged size of several gigabytes grows the buffer
    // only as far as the stream delivers. On failure, out keeps the partial bytes.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, kReadChunk));
    const size_t at = out.size();
    out.resize(at + chunk);
    if (!ReadExact(in, out.data() + at, chunk)) return false;
    n -= chunk;
  }
  return true;
}

wxString DecodeName(const std::string &bytes) {
  if (bytes.empty()) return wxString();
  // Invalid UTF-8 gives an empty wxString, which triggers the Latin-1 fallback below.
  wxString s = wxString::FromUTF8(bytes.data(), bytes.size());
  // Files written before names were UTF-8 hold one byte per character.
  if (s.empty()) s = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
  return s;
}

}  // namespace

ClusterModel::ClusterModel(ClusterSettings *settings) : settings_(settings) {
  // Unit spreads let normalisation before FinishStatistics divide by 1 instead of by 0.
  for (int i = 0; i < kMaxFeatures; ++i) detectionVariance_[i] = detectionStd_[i] = 1.0;
  for (int d = 0; d < kMaxFrameValues; ++d) frameStd_[d] = 1.0;
}

ClusterModel::~ClusterModel() = default;

void ClusterModel::SetClassLabels(const wxArrayString &labels) {
  classLabels_ = labels;
  // In mode 3 the class count is left as it was; only the labels are replaced.
  if (settings_->mode != 3) classCount_ = static_cast<int>(labels.size());
}

void ClusterModel::AddStatistics(int64_t detections, const double detectionSums[kMaxFeatures],
                                 const double detectionSquares[kMaxFeatures], int64_t frames,
                                 const double frameSums[kMaxFrameValues], const double frameSquares[kMaxFrameValues]) {
  // Every slot of the arrays is added, not just FeatureCount or FrameDims of them.
  detectionCount_ += detections;
  for (int i = 0; i < kMaxFeatures; ++i) {
    detectionSums_[i] += detectionSums[i];
    detectionSquares_[i] += detectionSquares[i];
  }
  frameCount_ += frames;
  for (int d = 0; d < kMaxFrameValues; ++d) {
    frameSums_[d] += frameSums[d];
    frameSquares_[d] += frameSquares[d];
  }
}

void ClusterModel::ClearStatistics() {
  detectionCount_ = frameCount_ = 0;
  std::fill(detectionSums_, detectionSums_ + kMaxFeatures, 0.0);
  std::fill(detectionSquares_, detectionSquares_ + kMaxFeatures, 0.0);
  std::fill(frameSums_, frameSums_ + kMaxFrameValues, 0.0);
  std::fill(frameSquares_, frameSquares_ + kMaxFrameValues, 0.0);
}

void ClusterModel::FinishStatistics() {
  // With no samples the divisor is 1, so the means are the raw sums, which are zero after
  // ClearStatistics.
  const double nd = detectionCount_ > 0 ? static_cast<double>(detectionCount_) : 1.0;
  for (int i = 0; i < FeatureCount(); ++i) {
    const double mean = detectionSums_[i] / nd;
    double var = detectionSquares_[i] / nd - mean * mean;
    // A variance that is not above zero becomes 1. For the values 2 and 2, the mean is 2, the
    // variance becomes 1 and the deviation 1, so that feature is only centred.
    if (var <= 0) var = 1;
    detectionMean_[i] = mean;
    detectionVariance_[i] = var;
    detectionStd_[i] = std::sqrt(var);
  }
  const double nf = frameCount_ > 0 ? static_cast<double>(frameCount_) : 1.0;
  for (int d = 0; d < FrameDims(); ++d) {
    const double mean = frameSums_[d] / nf;
    const double var = frameSquares_[d] / nf - mean * mean;
    frameMean_[d] = mean;
    // Frames store only the deviation, and a non-positive variance gives a deviation of 1.
    frameStd_[d] = var > 0 ? std::sqrt(var) : 1.0;
  }
}

void ClusterModel::NormalizeFrame(float *frame) const {
  for (int d = 0; d < FrameDims(); ++d) frame[d] = static_cast<float>((frame[d] - frameMean_[d]) / frameStd_[d]);
}

void ClusterModel::DetectionVector(float *vector, float duration, const float *statistics) const {
  const int F = FeatureCount(), V = VectorSize();
  for (int i = 0; i < F; ++i) {
    // Feature 0 is the duration in audible mode but statistics[11] in ultrasonic mode.
    const float x = i == 0 ? (IsUltrasonic() ? statistics[11] : duration) : statistics[i];
    const float m = static_cast<float>(detectionMean_[i]);
    const float v = static_cast<float>(detectionVariance_[i]);
    const float s = static_cast<float>(detectionStd_[i]);
    const float diff = x - m;
    // Each feature gives a z-score and the squared z-score minus 1. With x = 3, mean 1, variance 4
    // and deviation 2, these are 1 and 0.
    vector[2 * i] = diff / s;
    vector[2 * i + 1] = diff * diff / v - 1.0f;
  }
  float sum = 0.0f;
  for (int i = 0; i < V; ++i) sum += vector[i] * vector[i];
  // The whole vector of V entries is scaled to unit length, not just the 2F written above. A sum
  // that is not above zero, NaN included, divides by 1.
  if (!(sum > 0.0f)) sum = 1.0f;
  const float norm = std::sqrt(sum);
  for (int i = 0; i < V; ++i) vector[i] /= norm;
}

size_t ClusterModel::PairIndex(int i, int j) const {
  const size_t C = static_cast<size_t>(classCount_);
  // This numbers the pairs i < j row by row through the upper triangle. With C = 4, (0,1)→0,
  // (0,3)→2, (1,2)→3 and (2,3)→5, for six pairs in all.
  return static_cast<size_t>(i) * (2 * C - i - 1) / 2 + static_cast<size_t>(j - i - 1);
}

void ClusterModel::InitClassFlags() {
  hasPairwise_ = true;
  // One zeroed flag per cluster and class, and one empty classifier pointer per unordered pair of
  // classes.
  classFlags_.assign(static_cast<size_t>(ClusterCount()) * classCount_, 0);
  pairwise_.clear();
  const size_t pairs = classCount_ > 1 ? static_cast<size_t>(classCount_) * (classCount_ - 1) / 2 : 0;
  pairwise_.resize(pairs);
}

void ClusterModel::SetClassFlag(int k, int c) {
  // A detection without a known class (index -1) flags nothing.
  if (k < 0 || c < 0 || c >= classCount_ || static_cast<size_t>(k) * classCount_ + c >= classFlags_.size()) return;
  // The store is atomic and only ever writes 1, so concurrent setters leave the same result in any
  // order.
  __atomic_store_n(&classFlags_[static_cast<size_t>(k) * classCount_ + c], static_cast<uint8_t>(1), __ATOMIC_RELAXED);
}

uint8_t ClusterModel::ClassFlag(int k, int c) const {
  // There is no bounds check here: k and c must lie inside the flag array.
  return __atomic_load_n(&classFlags_[static_cast<size_t>(k) * classCount_ + c], __ATOMIC_RELAXED);
}

void ClusterModel::CreatePairwise() {
  const int K = ClusterCount(), C = classCount_;
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < C; ++i) {
      // A classifier is created for each pair of classes that are both flagged in at least one
      // cluster. Existing classifiers are kept.
      if (!ClassFlag(k, i)) continue;
      for (int j = i + 1; j < C; ++j)
        if (ClassFlag(k, j) && !pairwise_[PairIndex(i, j)])
          pairwise_[PairIndex(i, j)].reset(new Winnow(VectorSize(), true));
    }
}

Winnow *ClusterModel::Pairwise(int i, int j) const {
  // Reversed, equal or out-of-range indices, and a pairwise array not yet sized, all give nullptr.
  if (i < 0 || j <= i || j >= classCount_) return nullptr;
  const size_t at = PairIndex(i, j);
  return at < pairwise_.size() ? pairwise_[at].get() : nullptr;
}

void ClusterModel::BuildNames() {
  names_.clear();
  // Labelled names are the class labels, with empty strings for classes beyond the labels.
  if (settings_->mode == 2) {
    for (int c = 0; c < classCount_; ++c)
      names_.push_back(c < static_cast<int>(classLabels_.size()) ? classLabels_[c] : wxString());
    return;
  }
  const int K = ClusterCount();
  // The zero padding follows K's digit count: K = 12 gives cluster.00 to cluster.11.
  const char *format = K < 10 ? "cluster.%d" : K < 100 ? "cluster.%02d" : K < 1000 ? "cluster.%03d" : "cluster.%04d";
  for (int k = 0; k < K; ++k) names_.push_back(wxString::Format(format, k));
}

std::vector<uint8_t> ClusterModel::Serialize() {
  BuildNames();
  const int F = FeatureCount(), D = FrameDims();
  const int S = hmm_ ? hmm_->States() : 0;
  const bool pairwise = settings_->mode == 2;
  // Header layout: magic at bytes 0–3, version 4, revision 5, flags 6, a zero at 7, names offset
  // 8–11, then big-endian S, window mode, C and max clusters, and five little-endian float limits
  // at bytes 28–47. ParseHeader reads the same offsets.
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.push_back(kVersion);
  out.push_back(kRevision);
  out.push_back(static_cast<uint8_t>((pairwise ? kFlagPairwise : 0) | (IsUltrasonic() ? kFlagUltrasonic : 0)));
  out.push_back(0);
  PutU32BE(out, 0);  // names offset, patched below
  PutU32BE(out, static_cast<uint32_t>(S));
  PutU32BE(out, static_cast<uint32_t>(settings_->windowMode));
  PutU32BE(out, static_cast<uint32_t>(classCount_));
  PutU32BE(out, static_cast<uint32_t>(settings_->maxClusters));
  for (double limit : {settings_->window.minFrequency, settings_->window.maxFrequency, settings_->window.minDuration,
                       settings_->window.maxDuration, settings_->window.maxGap})
    PutLE<float>(out, static_cast<float>(limit));

  // Detection statistics take F doubles per array, but frame statistics always take
  // kMaxFrameValues, which matches the statisticsBytes that ParseHeader expects.
  for (const double *a : {detectionMean_, detectionVariance_, detectionStd_})
    for (int i = 0; i < F; ++i) PutLE<double>(out, a[i]);
  for (const double *a : {frameMean_, frameStd_})
    for (int d = 0; d < kMaxFrameValues; ++d) PutLE<double>(out, a[d]);

  if (hmm_) {
    const HmmModel &m = hmm_->Model();
    // The array order must match the order in ReadStateModel.
    for (const std::vector<float> *a :
         {&m.mean, &m.variance, &m.std, &m.logInitial, &m.logTransition, &m.logNormaliser})
      for (float x : *a) PutLE<float>(out, x);
  }
  (void)D;

  const int K = ClusterCount();
  PutU32BE(out, static_cast<uint32_t>(K));
  for (int k = 0; k < K; ++k) {
    Centroid *c = clusters_->Final().At(k);
    // Refreshing the spread first makes the written deviation match the current sums.
    c->UpdateStats();
    for (int i = 0; i < c->Dims(); ++i) PutLE<float>(out, c->Mean()[i]);
    for (int i = 0; i < c->Dims(); ++i) PutLE<float>(out, c->Std()[i]);
  }

  if (pairwise) {
    const int C = classCount_;
    for (int k = 0; k < K; ++k)
      for (int c = 0; c < C; ++c) out.push_back(hasPairwise_ && !classFlags_.empty() ? ClassFlag(k, c) : 0);
    for (int i = 0; i < C; ++i)
      for (int j = i + 1; j < C; ++j) {
        const Winnow *w = hasPairwise_ ? Pairwise(i, j) : nullptr;
        if (!w) {
          // Each pair is one tag byte, 'x' for no classifier, or 'W' followed by the positive and
          // then the negative weight bytes.
          out.push_back('x');
          continue;
        }
        out.push_back('W');
        out.insert(out.end(), w->BytePositive(), w->BytePositive() + w->Size());
        out.insert(out.end(), w->ByteNegative(), w->ByteNegative() + w->Size());
      }
  }

  const size_t namesAt = out.size();
  for (const wxString &name : names_) {
    const wxScopedCharBuffer utf8 = name.utf8_str();
    out.insert(out.end(), utf8.data(), utf8.data() + utf8.length());
    out.push_back(0);
  }
  // An offset that does not fit in int32 becomes −1, which makes Write refuse. It would also patch
  // in as 0xFFFFFFFF.
  namesOffset_ =
      namesAt <= static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(namesAt) : -1;
  const uint32_t offset = static_cast<uint32_t>(namesOffset_);
  // The offset is patched into bytes 8–11, most significant byte first, like PutU32BE.
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(offset >> (8 * (3 - i)));
  return out;
}

bool ClusterModel::Write(const wxString &path, wxString *reason) {
  statePath_ = path;
  const std::vector<uint8_t> bytes = Serialize();
  // Serialize has already run and set namesOffset_, so this check can reject an offset that
  // overflowed.
  if (!hmm_ || !clusters_ || namesOffset_ < 0) {
    if (reason) *reason = "the model has no clusters to write";
    return false;
  }
  // Written beside its name and renamed into place once whole.
  VirtualTempFile file(path);
  const int64_t wrote = file.IsOpened() ? file.Write(bytes.data(), bytes.size()) : 0;
  // The write result is judged by a different test for cloud paths and for local ones. The
  // temporary file replaces the target only after Commit succeeds, and is otherwise discarded.
  const bool ok = VfsIsCloudPath(path) ? wrote == static_cast<int64_t>(bytes.size()) : wrote == 1;
  if (ok && file.Commit()) return true;
  if (reason) *reason = file.GetLastError();
  file.Discard();
  return false;
}

bool ClusterModel::Load(const wxString &path, wxString *error) {
  // wxLogNull silences wx logging for the whole load, so only the error string reports a failure.
  wxLogNull quiet;
  if (!VfsMayOpenAsFile(path, error)) return false;
  wxFFileInputStream in(path, "rb");
  if (!in.IsOk()) {
    if (error) *error = "the file cannot be opened";
    return false;
  }
  // The path is recorded before Read, so a failed read still changes statePath_.
  statePath_ = path;
  return Read(in, error);
}

namespace {

// A name of the reviewed cluster table is at most this long; a state file's names are
// the same labels, and a longer one would be copied into every row it names.
constexpr size_t kMaxNameBytes = 255;

bool FloatCanHold(double x) { return std::fabs(x) <= static_cast<double>(std::numeric_limits<float>::max()); }

// A spread divides the values it normalises, in single precision: one that is not a
// normal float (a deviation of 1e-300 is 0 as a float) makes every quotient infinite.
enum class Spread { ok, notPositive, outOfRange };

Spread CheckSpread(double x) {
  // NaN fails !(x > 0), and infinity fails isfinite.
  if (!(x > 0) || !std::isfinite(x)) return Spread::notPositive;
  // Anything below the smallest normal float is refused, subnormals included.
  if (!FloatCanHold(x) || static_cast<float>(x) < std::numeric_limits<float>::min()) return Spread::outOfRange;
  return Spread::ok;
}

const char *SpreadRefusal(bool state, Spread fault) {
  if (fault == Spread::notPositive)
    return state ? "a state variance or deviation is not above 0"
                 : "a normalising variance or deviation is not above 0";
  return state ? "a state variance or deviation is beyond the range of a float"
               : "a normalising variance or deviation is beyond the range of a float";
}

}  // namespace

bool ClusterModel::ParseHeader(const uint8_t *h, size_t size, bool ultrasonic, Header *out, const char **why) {
  // Each refusal sets *why and returns false through the comma operator.
  if (size < static_cast<size_t>(kHeaderSize)) return *why = "the file ends before its content", false;
  if (std::memcmp(h, kMagic, 4) != 0) return *why = "not a cluster file (wrong magic)", false;
  if (h[4] != kVersion) return *why = "unknown version", false;
  Header r;
  r.revision = h[5];
  const uint8_t flags = h[6];
  const bool ultrasonicFile = (flags & kFlagUltrasonic) != 0;
  if (ultrasonicFile != ultrasonic)
    return *why = ultrasonicFile ? "the file is of the ultrasonic mode" : "the file is of the audible mode", false;
  r.pairwise = (flags & kFlagPairwise) != 0;
  r.namesOffset = static_cast<int32_t>(GetU32BE(h + 8));
  r.S = static_cast<int32_t>(GetU32BE(h + 12));
  r.windowMode = static_cast<int32_t>(GetU32BE(h + 16));
  r.C = static_cast<int32_t>(GetU32BE(h + 20));
  r.maxClusters = static_cast<int32_t>(GetU32BE(h + 24));
  for (int i = 0; i < 5; ++i) {
    r.limits[i] = GetLE<float>(h + 28 + 4 * i);
    // Five limits follow in order: minimum and maximum frequency, minimum and maximum duration,
    // and maximum gap.
    if (!std::isfinite(r.limits[i])) return *why = "a detection limit is not a number", false;
  }
  // A negative or inverted limit would let the detector find nothing, silently.
  for (double limit : r.limits)
    if (limit < 0) return *why = "a detection limit is negative", false;
  if (r.limits[0] > r.limits[1]) return *why = "the minimum frequency is above the maximum", false;
  if (r.limits[2] > r.limits[3]) return *why = "the minimum duration is above the maximum", false;
  if (r.S < 1) return *why = "no hidden states", false;
  if (r.C < 0 || (r.pairwise && r.C < 1)) return *why = "no classes in a labelled model", false;
  // Each pair of classes costs a pointer whatever its byte: the bound keeps a file of
  // pair bytes from costing eight times its size.
  if (r.C > kMaxClasses) return *why = "too many classes", false;
  // V is 2F detection entries plus S·(2D + S + 1) state entries. In audible mode with S = 3, that
  // gives 12 + 3·28 = 96. The bound keeps 8·V within int32.
  const int F = ultrasonic ? 11 : 6, D = ultrasonic ? 2 : 12, E = 2 * F;
  const uint64_t S = static_cast<uint64_t>(r.S), C = static_cast<uint64_t>(r.C);
  const uint64_t V64 = static_cast<uint64_t>(E) + S * (2ull * D + S + 1);
  if (V64 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max() / 8))
    return *why = "too many hidden states", false;
  r.V = static_cast<int>(V64);
  // The statistics are 3F detection doubles plus two frame arrays of kMaxFrameValues doubles. The
  // state model is three S×D arrays, two of S and one of S×S, as four-byte floats.
  r.statisticsBytes = (3ull * F + 2ull * kMaxFrameValues) * 8;
  r.hmmBytes = (3 * S * D + 2 * S + S * S) * 4;
  // The least body the counts allow: one cluster, its flags and a byte per pair.
  r.leastBody = static_cast<uint64_t>(kHeaderSize) + r.statisticsBytes + r.hmmBytes + 4 + 8 * V64 +
                (r.pairwise ? C + C * (C > 0 ? C - 1 : 0) / 2 : 0);
  // Every name takes at least its end byte.
  r.leastNames = r.pairwise ? C : 1;
  // The least body is header, statistics, state model, the 4-byte cluster count, one cluster of 8V
  // bytes and, when labelled, C flag bytes plus one byte per pair (C = 3 adds 3 + 3). The names
  // cannot begin before it ends.
  if (r.namesOffset < 0 || static_cast<uint64_t>(r.namesOffset) < r.leastBody)
    return *why = "the names do not start where the body ends (damaged header)", false;
  *out = r;
  return true;
}

bool ClusterModel::JudgeHead(const uint8_t *head, size_t size, int globalMode, int64_t statedSize, wxString *error) {
  Header h;
  const char *why = nullptr;
  // A global mode of 0 selects the ultrasonic layout. A negative stated size skips the length
  // test.
  bool ok = ParseHeader(head, size, globalMode == 0, &h, &why);
  if (ok && statedSize >= 0 &&
      static_cast<uint64_t>(h.namesOffset) + h.leastNames > static_cast<uint64_t>(statedSize)) {
    why = "the file is shorter than its counts need";
    ok = false;
  }
  if (!ok && error) *error = why;
  return ok;
}

bool ClusterModel::Read(wxInputStream &in, wxString *error) {
  if (error) error->clear();
  // One place says why; every refusal below returns through it.
  auto refuse = [error](const char *why) {
    if (error) *error = why;
    return false;
  };
  // Arrays are sized from the file's counts: a count the memory cannot meet is the
  // file's fault, said like any other.
  try {
    // A bad_alloc raised while sizing arrays from the file's counts is reported through refuse,
    // like any other damage.
    return ReadBody(in, refuse);
  } catch (const std::bad_alloc &) {
    return refuse(kOutOfMemory);
  }
}

namespace {

const char *const kShortFile = "the file ends before its content";
const char *const kBodyOverrun = "the names do not start where the body ends (damaged header)";

}  // namespace

// A read past the header: the stream, the one place that says why it stops, how far it
// got, where the names begin and what the stream holds past the header.
struct ClusterModel::BodyRead {
  wxInputStream &in;
  const std::function<bool(const char *)> &refuse;
  // This is the number of bytes past the header's start; when the length is unknown it stays at
  // the maximum, so no length test can fail.
  uint64_t available;
  // The reader's offset from the file's start.
  uint64_t position;
  // The names offset, where the body must end.
  uint64_t body;
  std::vector<uint8_t> buf;

  // n more bytes into buf; false at a short file.
  bool Take(uint64_t n) {
    // ReadGrowing clears buf first, so buf holds only the latest take.
    if (!ReadGrowing(in, n, buf)) return false;
    position += n;
    return true;
  }
};

bool ClusterModel::ReadBody(wxInputStream &in, const std::function<bool(const char *)> &refuse) {
  // What the stream holds past its position, when it can tell.
  uint64_t available = std::numeric_limits<uint64_t>::max();
  {
    // The length is taken before the header is read, so available counts the header's bytes too.
    const wxFileOffset length = in.GetLength(), at = in.TellI();
    if (length != wxInvalidOffset && at != wxInvalidOffset && length >= at)
      available = static_cast<uint64_t>(length - at);
  }
  uint8_t h[kHeaderSize];
  if (!ReadExact(in, h, sizeof h)) return refuse(kShortFile);
  Header hd;
  const char *why = nullptr;
  if (!ParseHeader(h, sizeof h, IsUltrasonic(), &hd, &why)) return refuse(why);
  // Every count is held to the bytes the file has before anything is sized from it.
  if (static_cast<uint64_t>(hd.namesOffset) + hd.leastNames > available)
    return refuse("the file is shorter than its counts need");
  // Reading resumes after the header, and the body is to end at the names offset.
  BodyRead r{in, refuse, available, static_cast<uint64_t>(kHeaderSize), static_cast<uint64_t>(hd.namesOffset), {}};

  // The five rows are the detection mean, variance and deviation, and the frame mean and
  // deviation.
  double stats[5][kMaxFrameValues] = {};
  std::unique_ptr<HmmModel> model;
  std::unique_ptr<LeaderClusterer> clusters;
  std::vector<uint8_t> classFlags;
  std::vector<std::unique_ptr<Winnow>> winnows;
  std::vector<wxString> names;
  int32_t K = 0;
  // Each reader has already called refuse when it returns false, and nothing has been committed
  // yet, so the model stays as it was.
  if (!ReadStatistics(r, hd, stats) || !ReadStateModel(r, hd, &model) || !ReadClusters(r, hd, &clusters, &K) ||
      (hd.pairwise && !ReadPairwise(r, hd, K, &classFlags, &winnows)))
    return false;
  // A header whose counts are off by one still reads to the end of a file of full
  // length, with every later field shifted: the names must start where the body ends.
  if (r.position != r.body) return refuse(kBodyOverrun);
  // A labelled file has one name per class; an unlabelled one has one per cluster.
  if (!ReadNames(r, hd.pairwise ? hd.C : K, &names)) return false;

  // Everything arrived: the model and the settings take the file's values.
  const int F = FeatureCount();
  const int32_t C = hd.C;
  // From here on the file's values replace the model's and the settings'.
  loaded_ = true;
  revision_ = hd.revision;
  namesOffset_ = hd.namesOffset;
  settings_->maxStates = hd.S;
  settings_->windowMode = hd.windowMode;
  settings_->maxClusters = hd.maxClusters;
  settings_->window.minFrequency = hd.limits[0];
  settings_->window.maxFrequency = hd.limits[1];
  settings_->window.minDuration = hd.limits[2];
  settings_->window.maxDuration = hd.limits[3];
  settings_->window.maxGap = hd.limits[4];
  classCount_ = C;
  for (int i = 0; i < kMaxFeatures; ++i) {
    // Features beyond F get a neutral mean of 0 and a spread of 1.
    detectionMean_[i] = i < F ? stats[0][i] : 0.0;
    detectionVariance_[i] = i < F ? stats[1][i] : 1.0;
    detectionStd_[i] = i < F ? stats[2][i] : 1.0;
  }
  for (int d = 0; d < kMaxFrameValues; ++d) {
    frameMean_[d] = stats[3][d];
    frameStd_[d] = stats[4][d];
  }
  // The new Hmm takes ownership of the parsed state model.
  hmm_.reset(new Hmm(model.release(), Extra()));
  clusters_ = std::move(clusters);
  codebook_.reset();
  hasPairwise_ = hd.pairwise;
  classFlags_ = std::move(classFlags);
  pairwise_ = std::move(winnows);
  names_ = std::move(names);
  // A labelled model written again keeps its class names.
  classLabels_.clear();
  if (hd.pairwise)
    for (const wxString &n : names_) classLabels_.Add(n);
  enabledMask_.clear();
  if (hd.pairwise) {
    // Every class is enabled unless an enable list was given. In that case only names found in it
    // are enabled, compared with case sensitivity.
    enabledMask_.assign(static_cast<size_t>(C), 1);
    if (settings_->enableGiven)
      for (int32_t i = 0; i < C; ++i) enabledMask_[i] = settings_->enable.Index(names_[i], true) != wxNOT_FOUND;
  }
  return true;
}

bool ClusterModel::ReadStatistics(BodyRead &r, const Header &hd, double stats[5][kMaxFrameValues]) const {
  const int F = FeatureCount(), D = FrameDims();
  // All the statistics are parsed, but only the first F detection and the first D frame entries
  // are checked below.
  if (!r.Take(hd.statisticsBytes)) return r.refuse(kShortFile);
  {
    const uint8_t *p = r.buf.data();
    for (int a = 0; a < 3; ++a)
      for (int i = 0; i < F; ++i, p += 8) stats[a][i] = GetLE<double>(p);
    for (int a = 3; a < 5; ++a)
      for (int d = 0; d < kMaxFrameValues; ++d, p += 8) stats[a][d] = GetLE<double>(p);
  }
  // Checked as they are used: the detection features in single precision, the frames
  // in double with the quotient stored as a float; both probed at the origin, where
  // normalised values lie.
  const char *const kMeanNaN = "a normalising mean is not a number";
  const char *const kMeanLarge = "a normalising mean is too large for its deviation in a float";
  for (int i = 0; i < F; ++i) {
    if (!std::isfinite(stats[0][i])) return r.refuse(kMeanNaN);
    for (int a = 1; a < 3; ++a)
      if (const Spread fault = CheckSpread(stats[a][i]); fault != Spread::ok)
        return r.refuse(SpreadRefusal(false, fault));
    const float m = static_cast<float>(stats[0][i]);
    // DetectionVector at x = 0 computes −m/s and m²/v in float, so both must be finite.
    if (!FloatCanHold(stats[0][i]) || !std::isfinite(m / static_cast<float>(stats[2][i])) ||
        !std::isfinite(m * m / static_cast<float>(stats[1][i])))
      return r.refuse(kMeanLarge);
  }
  for (int d = 0; d < D; ++d) {
    if (!std::isfinite(stats[3][d])) return r.refuse(kMeanNaN);
    if (const Spread fault = CheckSpread(stats[4][d]); fault != Spread::ok)
      return r.refuse(SpreadRefusal(false, fault));
    // The frame quotient mean/deviation is formed in double and must fit in a float.
    if (!FloatCanHold(stats[3][d] / stats[4][d])) return r.refuse(kMeanLarge);
  }
  return true;
}

bool ClusterModel::ReadStateModel(BodyRead &r, const Header &hd, std::unique_ptr<HmmModel> *out) const {
  const int D = FrameDims();
  const int32_t S = hd.S;
  // The state model must end before the names, which is checked before any bytes are read.
  if (r.position + hd.hmmBytes > r.body) return r.refuse(kBodyOverrun);
  if (!r.Take(hd.hmmBytes)) return r.refuse(kShortFile);
  std::unique_ptr<HmmModel> model(new HmmModel(D, S, false));
  {
    const uint8_t *p = r.buf.data();
    for (std::vector<float> *a : {&model->mean, &model->variance, &model->std, &model->logInitial,
                                  &model->logTransition, &model->logNormaliser})
      for (float &x : *a) {
        x = GetLE<float>(p);
        p += 4;
      }
  }
  // Swapping with an empty vector frees the state model's raw bytes before the clusters are read.
  std::vector<uint8_t>().swap(r.buf);
  for (float x : model->mean)
    if (!std::isfinite(x)) return r.refuse("a state mean is not a number");
  for (const std::vector<float> *a : {&model->variance, &model->std})
    for (float x : *a)
      if (const Spread fault = CheckSpread(x); fault != Spread::ok) return r.refuse(SpreadRefusal(true, fault));
  // A log probability may be very low, not NaN or infinite: the Fisher scores use its
  // inverse probability, exp(-x), which must be a float too.
  for (const std::vector<float> *a : {&model->logInitial, &model->logTransition})
    for (float x : *a) {
      if (std::isnan(x)) return r.refuse("a state probability is not a number");
      if (!std::isfinite(x) || !std::isfinite(std::exp(-x)))
        return r.refuse("a state probability is beyond the range of a float");
    }
  for (float x : model->logNormaliser) {
    if (std::isnan(x)) return r.refuse("a state probability is not a number");
    if (!std::isfinite(x)) return r.refuse("a state probability is beyond the range of a float");
  }
  // A state's emission and Fisher scores at the origin.
  for (int32_t s = 0; s < S; ++s) {
    float emission = 0.0f;
    bool finite = true;
    for (int d = 0; d < D; ++d) {
      const size_t at = static_cast<size_t>(s) * D + d;
      const float m = model->mean[at], v = model->variance[at], sd = model->std[at];
      emission += m * m / v;
      // At the origin each dimension contributes m²/v to the emission, and the scores m/v and
      // m²/(sd·v) − 1/sd, all of which must be finite floats.
      finite = finite && std::isfinite(m / v) && std::isfinite(m * m / (sd * v) - 1.0f / sd);
    }
    if (!finite || !std::isfinite(emission)) return r.refuse("a state mean is too large for its variance in a float");
  }
  *out = std::move(model);
  return true;
}

bool ClusterModel::ReadClusters(BodyRead &r, const Header &hd, std::unique_ptr<LeaderClusterer> *out,
                                int32_t *count) const {
  const int V = hd.V;
  const int32_t C = hd.C;
  uint8_t k4[4];
  // The count is read straight from the stream, so position is advanced by hand.
  if (!ReadExact(r.in, k4, 4)) return r.refuse(kShortFile);
  r.position += 4;
  const int32_t K = static_cast<int32_t>(GetU32BE(k4));
  if (K < 1) return r.refuse("no vocalization clusters");
  // The clusters, their class flags and a byte per pair lie before the names.
  const uint64_t pairs = hd.pairwise ? static_cast<uint64_t>(C) * static_cast<uint64_t>(C - 1) / 2 : 0;
  // All K clusters of 8V bytes each, plus K·C flag bytes and one tag byte per pair when labelled,
  // must fit before the names.
  if (r.position + static_cast<uint64_t>(K) * (8ull * V + (hd.pairwise ? static_cast<uint64_t>(C) : 0)) + pairs >
      r.body)
    return r.refuse(kBodyOverrun);
  std::unique_ptr<LeaderClusterer> clusters(new LeaderClusterer(0, V, hd.maxClusters, 0.0f));
  std::vector<float> mean(V), spread(V);
  for (int32_t k = 0; k < K; ++k) {
    if (!r.Take(8ull * V)) return r.refuse(kShortFile);
    float norm = 0.0f;
    for (int i = 0; i < V; ++i) {
      // Each cluster holds V mean floats followed by V spread floats.
      mean[i] = GetLE<float>(r.buf.data() + 4 * i);
      spread[i] = GetLE<float>(r.buf.data() + 4 * (V + i));
      norm += mean[i] * mean[i];
    }
    // An infinite squared length comes from a NaN or a huge component. The NaN search only picks
    // which reason is given.
    if (!std::isfinite(norm)) {
      for (float x : mean)
        if (std::isnan(x)) return r.refuse("a cluster mean is not a number");
      // Distances are taken in single precision: the squared length must be a float.
      return r.refuse("a cluster mean is beyond the range of a float");
    }
    // Clusters are appended in file order, so cluster k is slot k, as Serialize and
    // NearestClusters expect.
    clusters->Final().AddMeanStd(mean.data(), spread.data());
  }
  *out = std::move(clusters);
  *count = K;
  return true;
}

bool ClusterModel::ReadPairwise(BodyRead &r, const Header &hd, int32_t K, std::vector<uint8_t> *classFlags,
                                std::vector<std::unique_ptr<Winnow>> *winnows) const {
  const int V = hd.V;
  const int32_t C = hd.C;
  // The flags are K·C bytes, cluster by cluster, then class by class.
  if (!ReadGrowing(r.in, static_cast<uint64_t>(K) * C, *classFlags)) return r.refuse(kShortFile);
  r.position += static_cast<uint64_t>(K) * C;
  std::vector<uint8_t> weights;
  for (int32_t i = 0; i < C; ++i)
    for (int32_t j = i + 1; j < C; ++j) {
      uint8_t tag;
      if (!ReadExact(r.in, &tag, 1)) return r.refuse(kShortFile);
      ++r.position;
      // Any tag other than 'W' leaves an empty entry, so winnows ends with one entry per pair in
      // PairIndex order.
      if (tag != 'W') {
        winnows->emplace_back();
        continue;
      }
      if (r.position + 2ull * V > r.body) return r.refuse(kBodyOverrun);
      if (!ReadGrowing(r.in, 2ull * V, weights)) return r.refuse(kShortFile);
      r.position += 2ull * V;
      winnows->emplace_back(new Winnow(V, false));
      // The first V bytes are the positive weights and the next V the negative ones.
      winnows->back()->SetWeights(weights.data(), weights.data() + V);
    }
  return true;
}

bool ClusterModel::ReadNames(BodyRead &r, int64_t wanted, std::vector<wxString> *names) const {
  // Every wanted name needs at least its end byte past the body, which bounds the loop by the
  // stream's length.
  if (static_cast<uint64_t>(wanted) > r.available - std::min(r.available, r.body)) return r.refuse(kShortFile);
  std::string current;
  while (static_cast<int64_t>(names->size()) < wanted) {
    uint8_t b;
    if (!ReadExact(r.in, &b, 1)) return r.refuse(kShortFile);
    if (b != 0) {
      if (current.size() == kMaxNameBytes) return r.refuse("a name is longer than 255 bytes");
      current.push_back(static_cast<char>(b));
      continue;
    }
    names->push_back(DecodeName(current));
    // As it is written again: one byte per character of an old file may be two.
    if (names->back().utf8_str().length() > kMaxNameBytes) return r.refuse("a name is longer than 255 bytes");
    current.clear();
  }
  return true;
}

int ClusterModel::FrameCountOf(int recordCount, const float *records) const {
  if (recordCount < 1) return 0;
  // In audible mode each record is one frame.
  if (!IsUltrasonic()) return recordCount;
  const float *last = records + static_cast<size_t>(recordCount - 1) * 12;
  int empty = 0;
  // In ultrasonic mode a record of 12 floats holds six frames of two values. Trailing frames of
  // the last record whose first value is 0 are dropped, so three records with two empty tails give
  // 18 − 2 = 16.
  for (int p = 5; p >= 0 && last[2 * p] == 0.0f; --p) ++empty;
  return 6 * recordCount - empty;
}

void ClusterModel::Classify(int classes[3], int clusters[3], float distances[3], int recordCount, float *records,
                            float duration, const float *statistics, std::vector<float> *vectorOut) const {
  // With no model or no frames the outputs are left untouched.
  if (!hmm_ || !clusters_) return;
  const int n = FrameCountOf(recordCount, records);
  if (n < 1) return;
  const int D = FrameDims();
  // Records are normalised in place, so the caller's buffer changes.
  for (int t = 0; t < n; ++t) NormalizeFrame(records + static_cast<size_t>(t) * D);
  std::vector<float> local;
  std::vector<float> &vector = vectorOut ? *vectorOut : local;
  vector.assign(VectorSize(), 0.0f);
  HmmScratch scratch;
  // The vector is handed to Viterbi, and DetectionVector then writes its first 2F entries and
  // scales it to unit length.
  hmm_->Viterbi(n, records, nullptr, vector.data(), scratch);
  DetectionVector(vector.data(), duration, statistics);
  NearestClusters(classes, clusters, distances, vector.data());
}

void ClusterModel::NearestClusters(int classes[3], int clusters[3], float distances[3], const float *vector) const {
  const int K = ClusterCount();
  if (K == 0) return;
  const CentroidList &final = clusters_->Final();
  std::vector<float> distance(K);
  std::vector<int> order(K);
  for (int k = 0; k < K; ++k) {
    distance[k] = final.At(k)->Distance(vector);
    order[k] = k;
  }
  const int C = classCount_;
  const bool masked = !enabledMask_.empty();
  const bool disabledVote = loaded_ && revision_ == 0;
  std::vector<float> score;
  std::vector<char> candidate;
  int filled = 0;
  // This is a selection sort that stops at three positions, so only the three nearest clusters are
  // ever examined.
  for (int p = 0; p < 3 && p < K && filled < 3; ++p) {
    for (int q = p + 1; q < K; ++q)
      if (distance[order[q]] < distance[order[p]]) std::swap(order[p], order[q]);
    const int k = order[p];
    if (!hasPairwise_) {
      // Without pairwise data, each of the nearest clusters fills one output with class 0.
      classes[filled] = 0;
      clusters[filled] = k;
      distances[filled] = distance[k];
      ++filled;
      continue;
    }
    score.assign(C, 0.0f);
    candidate.assign(C, 0);
    for (int a = 0; a < C; ++a) {
      // Candidates are the enabled classes flagged in this cluster.
      if ((masked && !enabledMask_[a]) || !ClassFlag(k, a)) continue;
      candidate[a] = 1;
      for (int b = a + 1; b < C; ++b) {
        if (!ClassFlag(k, b)) continue;
        // Files loaded at revision 0 let disabled classes still take part in duels against enabled
        // ones.
        if (masked && !enabledMask_[b] && !disabledVote) continue;
        const Winnow *w = Pairwise(a, b);
        if (!w) continue;
        // The score is clipped to [−1, 1]. A positive score costs class b that much and a negative
        // one costs class a, so the loser of each duel drops.
        const float s = std::min(1.0f, std::max(-1.0f, w->Score(vector)));
        if (s > 0)
          score[b] -= s;
        else
          score[a] += s;
      }
    }
    // Candidates fill the outputs highest score first, the lower index winning ties. Remaining
    // outputs come from the next cluster, and outputs never filled stay untouched.
    while (filled < 3) {
      int best = -1;
      for (int c = 0; c < C; ++c)
        if (candidate[c] && (best < 0 || score[c] > score[best])) best = c;
      if (best < 0) break;
      candidate[best] = 0;
      classes[filled] = best;
      clusters[filled] = k;
      distances[filled] = distance[k];
      ++filled;
    }
  }
}
