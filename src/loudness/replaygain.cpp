// The ReplayGain analysis engine: equal-loudness filtering, 50 ms windows,
// a histogram of window levels with 100 bins per dB, and the gain from the
// level that the loudest 5 % of the windows reach.
//
// Every figure must come out bit for bit the same on every build, so the
// arithmetic below is written out operation by operation: filter products in
// single precision, each p - q difference in single precision, the running
// sum in double. The build forbids contraction into fused multiply-adds.
//
// The filters come in two paths that give the same bits. The portable one is
// plain C++, one channel after the other, and runs on every processor. On
// x86 the two channels run side by side in the lanes of SSE2 registers
// instead: the products and differences in the low two lanes of a __m128,
// the sums in a __m128d. Each lane performs exactly the IEEE operations of
// the scalar formula, so the outputs are the same bits; one instruction does
// the work of two. A mono stream runs through both lanes with the same input.
//
// A window's level is found in a table of bin thresholds rather than with
// log10, whose last bit differs between C libraries and processors.

#include "loudness/filter_lanes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>

#if SONOREL_HAVE_SSE2_PATHS
#include <emmintrin.h>
#endif

#include "loudness/engine_internal.h"
#include "loudness/loudness.h"

// One row per rate index; the shortest decimals of the single-precision
// values. a0 is 1 and never read.
const float yule_b[9][11] = {
    {0.038575996f, -0.021603672f, -0.0012339532f, -9.291678e-05f, -0.016552603f, 0.021615269f, -0.020740451f, 0.0059429808f, 0.0030642801f, 0.00012025322f, 0.0028846369f},  // 48000
    {0.054186564f, -0.029110078f, -0.008487094f, -0.008511657f, -0.008349909f, 0.022452932f, -0.025963385f, 0.016248649f, -0.0024087904f, 0.006746137f, -0.0018776378f},  // 44100
    {0.154573f, -0.09331049f, -0.062478803f, 0.021635419f, -0.055883933f, 0.047814768f, 0.002223126f, 0.031740926f, -0.013905894f, 0.0065142065f, -0.008813627f},  // 32000
    {0.30296907f, -0.22613989f, -0.08587324f, 0.032829303f, -0.009157029f, -0.023641411f, -0.0058445605f, 0.062761016f, -8.280867e-06f, 0.002058619f, -0.02950135f},  // 24000
    {0.33642304f, -0.2557224f, -0.1182857f, 0.11921149f, -0.0783449f, -0.004699779f, -0.0058950023f, 0.05724228f, 0.00832044f, -0.016353814f, -0.017601766f},  // 22050
    {0.44915256f, -0.14351757f, -0.22784394f, -0.014191401f, 0.040782627f, -0.12398163f, 0.040975653f, 0.10478503f, -0.018638877f, -0.031934284f, 0.0054190774f},  // 16000
    {0.5661947f, -0.7546446f, 0.16242138f, 0.16744244f, -0.18901604f, 0.30931783f, -0.2756296f, 0.006473107f, 0.08647504f, -0.037889846f, -0.005882154f},  // 12000
    {0.581005f, -0.53174907f, -0.142898f, 0.17520705f, 0.023779452f, 0.15558448f, -0.2534479f, 0.016284624f, 0.06920468f, -0.037216116f, -0.007496188f},  // 11025
    {0.5364879f, -0.42163035f, -0.002759536f, 0.042678423f, -0.102148645f, 0.14590773f, -0.024598649f, -0.11202315f, -0.04060034f, 0.047886655f, -0.022179369f},  // 8000
};
const float yule_a[9][11] = {
    {1.0f, -3.846646f, 7.8150167f, -11.341703f, 13.055042f, -12.287599f, 9.482938f, -5.8725786f, 2.7546587f, -0.8698438f, 0.13919315f},  // 48000
    {1.0f, -3.4784596f, 6.363178f, -8.547515f, 9.476936f, -8.814987f, 6.8540154f, -4.39471f, 2.196117f, -0.751043f, 0.13149318f},  // 44100
    {1.0f, -2.3789883f, 2.8486814f, -2.6457717f, 2.2369766f, -1.6714815f, 1.0059595f, -0.4595346f, 0.16378164f, -0.050320778f, 0.023478974f},  // 32000
    {1.0f, -1.6127317f, 1.079775f, -0.2565626f, -0.16276719f, -0.22638893f, 0.391208f, -0.2213814f, 0.045002352f, 0.020058518f, 0.003024391f},  // 24000
    {1.0f, -1.4985898f, 0.87350273f, 0.122050226f, -0.80774945f, 0.47854796f, -0.124534585f, -0.040675104f, 0.08333755f, -0.04237348f, 0.029772073f},  // 22050
    {1.0f, -0.6282062f, 0.29661784f, -0.37256372f, 0.0021376787f, -0.4202982f, 0.2219965f, 0.0061342437f, 0.067476206f, 0.057848204f, 0.032227542f},  // 16000
    {1.0f, -1.0480033f, 0.29156312f, -0.26806f, 0.008199996f, 0.45054734f, -0.33032402f, 0.06739368f, -0.047842544f, 0.016399078f, 0.018073643f},  // 12000
    {1.0f, -0.51035327f, -0.31863564f, -0.20256414f, 0.14728154f, 0.3895264f, -0.23313272f, -0.05246019f, -0.025059618f, 0.024423573f, 0.01818801f},  // 11025
    {1.0f, -0.2504987f, -0.43193942f, -0.03424681f, -0.046783287f, 0.264083f, 0.1511313f, -0.17556493f, -0.1882301f, 0.054777205f, 0.0470441f},  // 8000
};
const float butterworth_b[9][3] = {
    {0.9862119f, -1.9724238f, 0.9862119f},  // 48000
    {0.98500174f, -1.9700035f, 0.98500174f},  // 44100
    {0.9793893f, -1.9587786f, 0.9793893f},  // 32000
    {0.97531843f, -1.9506369f, 0.97531843f},  // 24000
    {0.9731652f, -1.9463304f, 0.9731652f},  // 22050
    {0.96454513f, -1.9290903f, 0.96454513f},  // 16000
    {0.9600914f, -1.9201828f, 0.9600914f},  // 12000
    {0.95856917f, -1.9171383f, 0.95856917f},  // 11025
    {0.94597685f, -1.8919537f, 0.94597685f},  // 8000
};
const float butterworth_a[9][3] = {
    {1.0f, -1.9722338f, 0.972614f},  // 48000
    {1.0f, -1.9697785f, 0.9702285f},  // 44100
    {1.0f, -1.9583538f, 0.9592035f},  // 32000
    {1.0f, -1.9500276f, 0.95124614f},  // 24000
    {1.0f, -1.9456103f, 0.9470507f},  // 22050
    {1.0f, -1.9278328f, 0.93034774f},  // 16000
    {1.0f, -1.9185895f, 0.9217762f},  // 12000
    {1.0f, -1.9154211f, 0.9188556f},  // 11025
    {1.0f, -1.8890331f, 0.89487433f},  // 8000
};

namespace {

constexpr int kRates = 9;
constexpr long supported_rates[kRates] = {48000, 44100, 32000, 24000, 22050,
                                          16000, 12000, 11025, 8000};

constexpr int kYuleOrder = 10;
constexpr int kButterworthOrder = 2;
static_assert(kButterworthOrder == 2, "stage 2 is written out term by term for order 2");

// 1 - 0.95 as a double: slightly above 0.05, so a window count that is a
// multiple of 20 gives total/20 + 1.
constexpr double kUpperFactor = 0.050000000000000044;
static_assert(kUpperFactor == 1.0 - 0.95, "the factor is the double 1 - 0.95");

constexpr float kReferenceLevel = 64.82f;

constexpr size_t kPairBytes = sizeof(SamplePair);
static_assert(kPairBytes == 2 * sizeof(float), "a pair is two floats, no padding");

// A chain's rate row of coefficients, each made a lane value by `lane`,
// and where its run reads and writes: the part of loading that every chain
// shares.
template <class Chain, class Lane>
inline __attribute__((always_inline)) void loadRows(Chain& c, AnalysisState& s, const float* x,
                                                    Lane lane) {
  const float* yb = yule_b[s.rate_index];
  const float* ya = yule_a[s.rate_index];
  const float* bb = butterworth_b[s.rate_index];
  const float* ba = butterworth_a[s.rate_index];
  for (int k = 0; k <= kYuleOrder; ++k) {
    c.b1[k] = lane(yb[k]);
    c.a1[k] = lane(ya[k]);
  }
  c.b2_0 = lane(bb[0]);
  c.b2_1 = lane(bb[1]);
  c.b2_2 = lane(bb[2]);
  c.a2_1 = lane(ba[1]);
  c.a2_2 = lane(ba[2]);
  c.x = x;
  c.y = s.stage1[kFilterHistory + s.window_fill];
  c.z = s.stage2[kFilterHistory + s.window_fill];
}

#if SONOREL_HAVE_SSE2_PATHS
// One (left, right) pair in the low two lanes; the upper two are zero.
inline __m128 loadPair(const float* p) {
  return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline void storePair(float* p, __m128 v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v));
}

// p - q for one filter term, widened to double: both products and the
// difference in single precision.
inline __m128d term(__m128 b, __m128 x, __m128 a, __m128 y) {
  return _mm_cvtps_pd(_mm_sub_ps(_mm_mul_ps(b, x), _mm_mul_ps(a, y)));
}

// Both stages for both channels of one engine, one pair at a time. x points
// at the pair of the first sample; x[-2k], x[-2k+1] are the pairs before it
// (the input history or the caller's earlier samples). For each output the
// sum runs t = b0*x[n], then t += b_k*x[n-k] - a_k*y[n-k] for k = 1..N in
// order, and y[n] = t rounded to single. Stage 2 runs one sample behind
// stage 1 in the same step, reading the stage-1 output just made; the
// previous outputs of both stages stay in registers, since they head the
// dependency chains.
//
// A chain is loaded from its engine, stepped over a run of pairs and stored
// back. Two engines' chains stepped in one loop (filterTwo) are independent,
// so the processor overlaps them; each chain still performs exactly the
// operations of filterOne, in the same order.
struct Sse2Chain {
  __m128 b1[kYuleOrder + 1], a1[kYuleOrder + 1];
  __m128 b2_0, b2_1, b2_2, a2_1, a2_2;
  const float* x;
  float* y;
  float* z;
  __m128d sums;
  __m128 y_prev, z_prev;
};

inline __attribute__((always_inline)) void loadChain(Sse2Chain& c, AnalysisState& s,
                                                     const float* x) {
  loadRows(c, s, x, [](float v) { return _mm_set1_ps(v); });
  c.sums = _mm_set_pd(s.right_sum, s.left_sum);
  c.y_prev = loadPair(c.y - 2);
  c.z_prev = loadPair(c.z - 2);
}

inline __attribute__((always_inline)) void stepChain(Sse2Chain& c, size_t n) {
  const float* xn = c.x + 2 * n;
  float* yn = c.y + 2 * n;
  float* zn = c.z + 2 * n;

  __m128d t = _mm_cvtps_pd(_mm_mul_ps(c.b1[0], loadPair(xn)));
  t = _mm_add_pd(t, term(c.b1[1], loadPair(xn - 2), c.a1[1], c.y_prev));
  for (int k = 2; k <= kYuleOrder; ++k) {
    t = _mm_add_pd(t, term(c.b1[k], loadPair(xn - 2 * k), c.a1[k], loadPair(yn - 2 * k)));
  }
  __m128 y_now = _mm_cvtpd_ps(t);
  storePair(yn, y_now);

  __m128d u = _mm_cvtps_pd(_mm_mul_ps(c.b2_0, y_now));
  u = _mm_add_pd(u, term(c.b2_1, c.y_prev, c.a2_1, c.z_prev));
  u = _mm_add_pd(u, term(c.b2_2, loadPair(yn - 4), c.a2_2, loadPair(zn - 4)));
  __m128 z_now = _mm_cvtpd_ps(u);
  storePair(zn, z_now);

  // The square in single precision, added in double.
  c.sums = _mm_add_pd(c.sums, _mm_cvtps_pd(_mm_mul_ps(z_now, z_now)));
  c.y_prev = y_now;
  c.z_prev = z_now;
}

inline __attribute__((always_inline)) void storeChain(const Sse2Chain& c, AnalysisState& s) {
  _mm_storel_pd(&s.left_sum, c.sums);
  _mm_storeh_pd(&s.right_sum, c.sums);
}

#endif  // SONOREL_HAVE_SSE2_PATHS

// The same chain in plain C++: the left channel's sample, then the right
// one's, each with exactly the operations of one SSE2 lane in the same
// order. Built without contraction into fused multiply-adds and with every
// float operation in single precision (on i386 in SSE registers, not x87).
struct PortableChain {
  float b1[kYuleOrder + 1], a1[kYuleOrder + 1];
  float b2_0, b2_1, b2_2, a2_1, a2_2;
  const float* x;
  float* y;
  float* z;
  double sums[2];
  float y_prev[2], z_prev[2];
};

inline void loadChain(PortableChain& c, AnalysisState& s, const float* x) {
  loadRows(c, s, x, [](float v) { return v; });
  c.sums[0] = s.left_sum;
  c.sums[1] = s.right_sum;
  for (int ch = 0; ch < 2; ++ch) {
    c.y_prev[ch] = c.y[ch - 2];
    c.z_prev[ch] = c.z[ch - 2];
  }
}

inline void stepChain(PortableChain& c, size_t n) {
  const float* xn = c.x + 2 * n;
  float* yn = c.y + 2 * n;
  float* zn = c.z + 2 * n;
  for (int ch = 0; ch < 2; ++ch) {
    double t = static_cast<double>(c.b1[0] * xn[ch]);
    t += static_cast<double>(c.b1[1] * xn[ch - 2] - c.a1[1] * c.y_prev[ch]);
    for (int k = 2; k <= kYuleOrder; ++k) {
      t += static_cast<double>(c.b1[k] * xn[ch - 2 * k] - c.a1[k] * yn[ch - 2 * k]);
    }
    const float y_now = static_cast<float>(t);
    yn[ch] = y_now;

    double u = static_cast<double>(c.b2_0 * y_now);
    u += static_cast<double>(c.b2_1 * c.y_prev[ch] - c.a2_1 * c.z_prev[ch]);
    u += static_cast<double>(c.b2_2 * yn[ch - 4] - c.a2_2 * zn[ch - 4]);
    const float z_now = static_cast<float>(u);
    zn[ch] = z_now;

    // The square in single precision, added in double.
    c.sums[ch] += static_cast<double>(z_now * z_now);
    c.y_prev[ch] = y_now;
    c.z_prev[ch] = z_now;
  }
}

inline void storeChain(const PortableChain& c, AnalysisState& s) {
  s.left_sum = c.sums[0];
  s.right_sum = c.sums[1];
}

// Both stages for both channels of one engine over `chunk` pairs.
template <typename Chain>
void filterOneOn(AnalysisState& s, const float* x, size_t chunk) {
  Chain c;
  loadChain(c, s, x);
  for (size_t n = 0; n < chunk; ++n) stepChain(c, n);
  storeChain(c, s);
}

// filterOneOn for two engines at once, `chunk` pairs each.
template <typename Chain>
void filterTwoOn(AnalysisState& a, const float* xa, AnalysisState& b, const float* xb,
                 size_t chunk) {
  Chain ca, cb;
  loadChain(ca, a, xa);
  loadChain(cb, b, xb);
  for (size_t n = 0; n < chunk; ++n) {
    stepChain(ca, n);
    stepChain(cb, n);
  }
  storeChain(ca, a);
  storeChain(cb, b);
}

void filterOne(AnalysisState& s, const float* x, size_t chunk) {
#if SONOREL_HAVE_SSE2_PATHS
  if (filterPathInUse() != FilterPath::kPortable) {
    filterOneOn<Sse2Chain>(s, x, chunk);
    return;
  }
#endif
  filterOneOn<PortableChain>(s, x, chunk);
}

void filterTwo(AnalysisState& a, const float* xa, AnalysisState& b, const float* xb,
               size_t chunk) {
#if SONOREL_HAVE_SSE2_PATHS
  if (filterPathInUse() != FilterPath::kPortable) {
    filterTwoOn<Sse2Chain>(a, xa, b, xb, chunk);
    return;
  }
#endif
  filterTwoOn<PortableChain>(a, xa, b, xb, chunk);
}

// Entry b - 1: the smallest mean square of a window in bin b or above.
const double kLevelThresholds[] = {
#include "loudness/level_thresholds.inc"
};
static_assert(sizeof kLevelThresholds / sizeof kLevelThresholds[0] == kHistogramBins - 1,
              "one threshold for every bin after the first");

void closeWindow(AnalysisState& s) {
  double ms = ((s.left_sum + s.right_sum) / s.window_length) * 0.5 + 1e-37;
  const int level = windowLevel(ms);
  s.title_histogram[level] += 1;
  s.counted = true;
  s.left_sum = 0.0;
  s.right_sum = 0.0;
  size_t bytes = kFilterHistory * kPairBytes;
  std::memmove(s.stage1, s.stage1 + s.window_length, bytes);
  std::memmove(s.stage2, s.stage2 + s.window_length, bytes);
  s.window_fill = 0;
}

void zeroFilterHistory(AnalysisState& s) {
  size_t bytes = kFilterHistory * kPairBytes;
  std::memset(s.input, 0, bytes);
  std::memset(s.stage1, 0, bytes);
  std::memset(s.stage2, 0, bytes);
}

// The longest run that an open call can filter next, and where its input
// starts: up to the end of the current window or of the call, and the
// first ten pairs of a call from the staged copy in the input history, so
// that x[n-k] reaches back into the pairs of earlier calls.
size_t nextRun(AnalysisState& s, const PairFeed& feed, const float** x) {
  size_t remaining = feed.count - feed.position;
  uint64_t room = s.window_length - s.window_fill;
  size_t chunk = room < remaining ? static_cast<size_t>(room) : remaining;
  if (feed.position < kFilterHistory) {
    *x = s.input[kFilterHistory + feed.position];
    if (chunk > kFilterHistory - feed.position) chunk = kFilterHistory - feed.position;
  } else {
    *x = feed.pairs + 2 * feed.position;
  }
  return chunk;
}

// After a run of n pairs: the window closes when full, and the call ends
// after its last pair, with the input history updated for the next call.
void advanceFeed(AnalysisState& s, PairFeed& feed, size_t n) {
  feed.position += n;
  s.window_fill += n;
  if (s.window_fill == s.window_length) closeWindow(s);
  if (s.window_fill > s.window_length) {
    feed.open = false;
    feed.result = 0;
    return;
  }
  if (feed.position < feed.count) return;
  size_t count = feed.count;
  if (count < kFilterHistory) {
    // The call's pairs already sit at positions 10..10+count-1, right
    // behind the old history, so one move drops the oldest count pairs.
    std::memmove(s.input, s.input + count, kFilterHistory * kPairBytes);
  } else {
    std::memcpy(s.input, feed.pairs + 2 * (count - kFilterHistory), kFilterHistory * kPairBytes);
  }
  feed.open = false;
  feed.result = 1;
}

// Pairs per block when AnalyzeSamples interleaves its caller's arrays.
constexpr size_t kInterleaveBlock = 1152;

// The engine of the process-wide operations and of measureFile.
AnalysisState process_engine;

}  // namespace

// An engine is large (its histograms and stage buffers take some 135 kB), so
// it is mapped rather than taken from the heap: its pages go back to the
// system when it is deleted, and a run that makes an engine per file keeps
// no heap behind for them. Fresh pages are zero, as a new engine must be.
EnginePtr newEngine() {
  void* p = ::mmap(nullptr, sizeof(AnalysisState), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return EnginePtr();
  return EnginePtr(new (p) AnalysisState);
}

void AnalysisStateDeleter::operator()(AnalysisState* engine) const {
  ::munmap(engine, sizeof(AnalysisState));
}

int windowLevel(double mean_square) {
  // Not a number (a filter that overflowed) gives no level, as it fails
  // every comparison of the log10 formula.
  if (std::isnan(mean_square)) return 0;
  return static_cast<int>(
      std::upper_bound(std::begin(kLevelThresholds), std::end(kLevelThresholds), mean_square) -
      std::begin(kLevelThresholds));
}

float gainFromHistogram(const uint32_t* histogram) {
  uint32_t total = 0;
  for (size_t i = 0; i < kHistogramBins; ++i) total += histogram[i];
  if (total == 0) return kNoGain;
  // upper is at most total, so the walk stops at bin 0 at the latest.
  int64_t upper = static_cast<int32_t>(std::ceil(total * kUpperFactor));
  size_t i = kHistogramBins - 1;
  for (; i > 0; --i) {
    upper -= histogram[i];
    if (upper <= 0) break;
  }
  return kReferenceLevel - static_cast<float>(i) / 100.0f;
}

namespace {

// The filters from silence; then, for a supported rate, its coefficient row
// and window length and an empty window. 0 for a rate outside the table,
// with the rest of the engine left as it was.
int selectRate(AnalysisState& s, long rate) {
  zeroFilterHistory(s);
  int index = -1;
  for (int i = 0; i < kRates; ++i) {
    if (supported_rates[i] == rate) index = i;
  }
  if (index < 0) return 0;
  s.rate_index = index;
  s.window_length = static_cast<uint32_t>(std::ceil(rate * 0.05));
  s.left_sum = 0.0;
  s.right_sum = 0.0;
  s.window_fill = 0;
  return 1;
}

}  // namespace

namespace {

// Empties a histogram by writing only the counters that are not zero: an
// engine's pages are mapped as they are first written (newEngine), and a
// file's windows fall into a few of a histogram's twelve pages, so an
// engine that measures one file keeps the rest unmapped.
void emptyHistogram(uint32_t* histogram) {
  for (size_t b = 0; b < kHistogramBins; ++b) {
    if (histogram[b] != 0) histogram[b] = 0;
  }
}

}  // namespace

int StartAnalysis(AnalysisState& s, long rate) {
  if (!selectRate(s, rate)) return 0;
  // Histograms with no window counted, a new engine's among them, are left
  // untouched. Reading a page that is not mapped yet maps the shared zero
  // page, and the first count written to it then replaces that mapping,
  // which makes the kernel flush the page from every processor that runs
  // one of this process's threads. Written first, a page is mapped once
  // with no such flush.
  if (s.counted) {
    emptyHistogram(s.title_histogram);
    emptyHistogram(s.album_histogram);
    s.counted = false;
  }
  return 1;
}

int ChangeRate(AnalysisState& s, long rate) { return selectRate(s, rate); }

void openFeed(AnalysisState& s, PairFeed& feed, const float* pairs, size_t count) {
  feed.pairs = pairs;
  feed.count = count;
  feed.position = 0;
  feed.open = false;
  feed.result = 1;
  if (count == 0) return;
  // No rate started yet: there is no filter and no window to fill.
  if (s.window_length == 0) {
    feed.result = 0;
    return;
  }
  size_t staged = count < kFilterHistory ? count : kFilterHistory;
  std::memcpy(s.input + kFilterHistory, pairs, staged * kPairBytes);
  feed.open = true;
}

void finishFeed(AnalysisState& s, PairFeed& feed) {
  while (feed.open) {
    const float* x = nullptr;
    size_t n = nextRun(s, feed, &x);
    filterOne(s, x, n);
    advanceFeed(s, feed, n);
  }
}

void runFeeds(AnalysisState& a, PairFeed& fa, AnalysisState& b, PairFeed& fb) {
  while (fa.open && fb.open) {
    const float* xa = nullptr;
    const float* xb = nullptr;
    size_t na = nextRun(a, fa, &xa);
    size_t nb = nextRun(b, fb, &xb);
    size_t n = na < nb ? na : nb;
    filterTwo(a, xa, b, xb, n);
    advanceFeed(a, fa, n);
    advanceFeed(b, fb, n);
  }
}

int analyzePairs(AnalysisState& s, const float* pairs, size_t count) {
  PairFeed feed;
  openFeed(s, feed, pairs, count);
  finishFeed(s, feed);
  return feed.result;
}

int AnalyzeSamples(AnalysisState& s, const float* left, const float* right, size_t count,
                   int channels) {
  if (count == 0) return 1;
  if (channels == 1) {
    right = left;
  } else if (channels != 2) {
    return 0;
  }
  if (s.window_length == 0) return 0;
  // Cutting a call into blocks changes no output: the filters run on
  // across calls.
  alignas(16) float pairs[2 * kInterleaveBlock];
  for (size_t position = 0; position < count;) {
    size_t n = count - position < kInterleaveBlock ? count - position : kInterleaveBlock;
    for (size_t i = 0; i < n; ++i) {
      pairs[2 * i] = left[position + i];
      pairs[2 * i + 1] = right[position + i];
    }
    if (!analyzePairs(s, pairs, n)) return 0;
    position += n;
  }
  return 1;
}

float TitleGainAndReset(AnalysisState& s) {
  float result = gainFromHistogram(s.title_histogram);
  // Only the counters in use are written, as in emptyHistogram.
  for (size_t b = 0; b < kHistogramBins; ++b) {
    if (s.title_histogram[b] != 0) {
      s.album_histogram[b] += s.title_histogram[b];
      s.title_histogram[b] = 0;
      s.counted = true;
    }
  }
  zeroFilterHistory(s);
  s.window_fill = 0;
  s.left_sum = 0.0;
  s.right_sum = 0.0;
  return result;
}

float AlbumGainSoFar(const AnalysisState& s) { return gainFromHistogram(s.album_histogram); }

int StartAnalysis(long rate) { return StartAnalysis(process_engine, rate); }

int ChangeRate(long rate) { return ChangeRate(process_engine, rate); }

int AnalyzeSamples(const float* left, const float* right, size_t count, int channels) {
  return AnalyzeSamples(process_engine, left, right, count, channels);
}

float TitleGainAndReset() { return TitleGainAndReset(process_engine); }

float AlbumGainSoFar() { return AlbumGainSoFar(process_engine); }

AnalysisState& processEngine() { return process_engine; }

void runFourFeeds(AnalysisState* const engines[4], PairFeed* const feeds[4]) {
  [[maybe_unused]] const FilterPath path = filterPathInUse();
  [[maybe_unused]] const bool four = path == FilterPath::kAvx2 || path == FilterPath::kAvx512;
  for (;;) {
    for (int f = 0; f < 4; ++f) {
      if (!feeds[f]->open) return;
    }
    const float* x[4];
    size_t n = static_cast<size_t>(-1);
    for (int f = 0; f < 4; ++f) {
      size_t run = nextRun(*engines[f], *feeds[f], &x[f]);
      if (run < n) n = run;
    }
#if SONOREL_HAVE_SSE2_PATHS
    if (four) {
      LaneRun runs[4];
      for (int f = 0; f < 4; ++f) {
        AnalysisState& s = *engines[f];
        runs[f] = LaneRun{x[f], s.stage1[kFilterHistory + s.window_fill],
                          s.stage2[kFilterHistory + s.window_fill], &s.left_sum, &s.right_sum,
                          s.rate_index};
      }
      if (path == FilterPath::kAvx512) {
        filterFourAvx512(runs, n);
      } else {
        filterFourAvx2(runs, n);
      }
    } else
#endif
    {
      filterTwo(*engines[0], x[0], *engines[1], x[1], n);
      filterTwo(*engines[2], x[2], *engines[3], x[3], n);
    }
    for (int f = 0; f < 4; ++f) advanceFeed(*engines[f], *feeds[f], n);
  }
}
