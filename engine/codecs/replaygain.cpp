/*
 * Turns 16-bit audio into one gain figure in dB. Analyze collects samples per channel until a
 * block is full, analyze_block runs the block through two filters in series and takes its mean
 * power, and record_level keeps that as one number in a ring. CalculateGain reads only the ring,
 * so it can be called at any point between Analyze calls and changes nothing. The last ten samples
 * of each stage are carried to the front of its buffer, so that filtering runs on across block
 * bounds as if the track were one piece.
 */
#include "codecs/replaygain.h"

#include <algorithm>
#include <cmath>

#include "core/exception.h"

namespace {

constexpr int kYuleOrder = 10;
constexpr int kButterOrder = 2;
// Must be at least the larger filter order, since the filter reads that many samples back from the
// first one of a block. The header's start value of fill_ is this same number and has to change
// with it.
constexpr int kHistory = 10;  // samples kept in front of each block
constexpr double kPinkReference = 64.82;

// The equal-loudness (Yule-Walk) and high-pass (Butterworth) filters of the
// ReplayGain reference analysis. A tables: 1, then the feedback
// coefficients a[1..] of y[n] = sum b[k] x[n-k] - sum a[k] y[n-k].
struct ReplayGainFilters {
    int rate;
    double yuleA[kYuleOrder + 1];
    double yuleB[kYuleOrder + 1];
    double butterA[kButterOrder + 1];
    double butterB[kButterOrder + 1];
};

// The lookup takes exact rates only and the text of rates is sorted on its own, so rows may stand
// in any order.
constexpr ReplayGainFilters kReplayGainFilters[] = {
    {48000,
     {1.0, -3.84664617118067, 7.81501653005538, -11.34170355132042, 13.05504219327545, -12.28759895145294,
      9.48293806319790, -5.87257861775999, 2.75465861874613, -0.86984376593551, 0.13919314567432},
     {0.03857599435200, -0.02160367184185, -0.00123395316851, -0.00009291677959, -0.01655260341619,
      0.02161526843274, -0.02074045215285, 0.00594298065125, 0.00306428023191, 0.00012025322027, 0.00288463683916},
     {1.0, -1.97223372919527, 0.97261396931306},
     {0.98621192462708, -1.97242384925416, 0.98621192462708}},
    {44100,
     {1.0, -3.47845948550071, 6.36317777566148, -8.54751527471874, 9.47693607801280, -8.81498681370155,
      6.85401540936998, -4.39470996079559, 2.19611684890774, -0.75104302451432, 0.13149317958808},
     {0.05418656406430, -0.02911007808948, -0.00848709379851, -0.00851165645469, -0.00834990904936,
      0.02245293253339, -0.02596338512915, 0.01624864962975, -0.00240879051584, 0.00674613682247, -0.00187763777362},
     {1.0, -1.96977855582618, 0.97022847566350},
     {0.98500175787242, -1.97000351574484, 0.98500175787242}},
    {32000,
     {1.0, -2.37898834973084, 2.84868151156327, -2.64577170229825, 2.23697657451713, -1.67148153367602,
      1.00595954808547, -0.45953458054983, 0.16378164858596, -0.05032077717131, 0.02347897407020},
     {0.15457299681924, -0.09331049056315, -0.06247880153653, 0.02163541888798, -0.05588393329856,
      0.04781476674921, 0.00222312597743, 0.03174092540049, -0.01390589421898, 0.00651420667831, -0.00881362733839},
     {1.0, -1.95835380975398, 0.95920349965459},
     {0.97938932735214, -1.95877865470428, 0.97938932735214}},
    {22050,
     {1.0, -1.49858979367799, 0.87350271418188, 0.12205022308084, -0.80774944671438, 0.47854794562326,
      -0.12453458140019, -0.04067510197014, 0.08333755284107, -0.04237348025746, 0.02977207319925},
     {0.33642304856132, -0.25572241425570, -0.11828570177555, 0.11921148675203, -0.07834489609479,
      -0.00469977914380, -0.00589500224440, 0.05724228140351, 0.00832043980773, -0.01635381384540, -0.01760176568150},
     {1.0, -1.94561023566527, 0.94705070426118},
     {0.97316523498161, -1.94633046996323, 0.97316523498161}},
    {16000,
     {1.0, -0.62820619233671, 0.29661783706366, -0.37256372942400, 0.00213767857124, -0.42029820170918,
      0.22199650564824, 0.00613424350682, 0.06747620744683, 0.05784820375801, 0.03222754072173},
     {0.44915256608450, -0.14351757464547, -0.22784394429749, -0.01419140100551, 0.04078262797139,
      -0.12398163381748, 0.04097565135648, 0.10478503600251, -0.01863887810927, -0.03193428438915, 0.00541907748707},
     {1.0, -1.92783286977036, 0.93034775234268},
     {0.96454515552826, -1.92909031105652, 0.96454515552826}},
    {12000,
     {1.0, -1.04800335126349, 0.29156311971249, -0.26806001042947, 0.00819999645858, 0.45054734505008,
      -0.33032403314006, 0.06739368333110, -0.04784254229033, 0.01639907836189, 0.01807364323573},
     {0.56619470757641, -0.75464456939302, 0.16242137742230, 0.16744243493672, -0.18901604199609,
      0.30931782841830, -0.27562961986224, 0.00647310677246, 0.08647503780351, -0.03788984554840, -0.00588215443421},
     {1.0, -1.91858953033784, 0.92177618768381},
     {0.96009142950541, -1.92018285901082, 0.96009142950541}},
    {11025,
     {1.0, -0.51035327095184, -0.31863563325245, -0.20256413484477, 0.14728154134330, 0.38952639978999,
      -0.23313271880868, -0.05246019024463, -0.02505961724053, 0.02442357316099, 0.01818801111503},
     {0.58100494960553, -0.53174909058578, -0.14289799034253, 0.17520704835522, 0.02377945217615,
      0.15558449135573, -0.25344790059353, 0.01628462406333, 0.06920467763959, -0.03721611395801, -0.00749618797172},
     {1.0, -1.91542108074780, 0.91885558323625},
     {0.95856916599601, -1.91713833199203, 0.95856916599601}},
    {8000,
     {1.0, -0.25049871956020, -0.43193942311114, -0.03424681017675, -0.04678328784242, 0.26408300200955,
      0.15113130533216, -0.17556493366449, -0.18823009262115, 0.05477720428674, 0.04704409688120},
     {0.53648789255105, -0.42163034350696, -0.00275953611929, 0.04267842219415, -0.10214864179676,
      0.14590772289388, -0.02459864859345, -0.11202315195388, -0.04060034127000, 0.04788665548180, -0.02217936801134},
     {1.0, -1.88903307939452, 0.89487434461664},
     {0.94597685600279, -1.89195371200558, 0.94597685600279}},
};

ReplayGainFilters const* replaygain_filters(int rate) {
    for (auto const& f : kReplayGainFilters)
        if (f.rate == rate) return &f;
    return nullptr;
}

// y[n] for n in [from, to) of x, with order samples of history in front.
void replaygain_filter(double const* x, double* y, int from, int to, double const* a, double const* b, int order) {
    // Has to run upwards, as each output feeds the next ones. x and y must be separate buffers:
    // written in place, x[n - k] would read outputs instead of inputs. a[0] is never read; the
    // formula takes it as 1.
    for (int n = from; n < to; ++n) {
        double v = b[0] * x[n];
        for (int k = 1; k <= order; ++k) v += b[k] * x[n - k] - a[k] * y[n - k];
        y[n] = v;
    }
}

}  // namespace

// A block is a twentieth of a second, cut to whole samples: 2205 at 44100 Hz, 551 at 11025 Hz. The
// lower bounds of 1 keep the buffers and the divisor of the mean from being empty or zero. The
// buffers start as zeros, so the first block is filtered as if silence came before it. yule_ and
// butter_ copy input_, which relies on the order the members are declared in.
ReplayGain::ReplayGain(int channels, int sampleRate)
    : channels_(std::max(channels, 1)),
      sampleRate_(sampleRate),
      blockLength_(std::max(sampleRate / 20, 1)),
      input_(static_cast<size_t>(channels_), std::vector<double>(2 * static_cast<size_t>(blockLength_) + kHistory)),
      yule_(input_),
      butter_(input_),
      levels_(kRingEntries, 0) {}

bool ReplayGain::SupportsRate(int sampleRate) { return replaygain_filters(sampleRate) != nullptr; }

std::string ReplayGain::SupportedRates() {
    std::vector<int> rates;
    for (auto const& f : kReplayGainFilters) rates.push_back(f.rate);
    std::sort(rates.begin(), rates.end());
    std::string text;
    for (size_t i = 0; i < rates.size(); ++i) {
        // Commas between rates, but "or" before the last one; a single rate would get neither.
        if (i > 0) text += i + 1 == rates.size() ? " or " : ", ";
        text += std::to_string(rates[i]);
    }
    return text + " Hz";
}

// Blocks do not depend on how the caller cuts its data: fill_ and the partly filled block last
// from one call to the next. samples must hold frames times channels_ values, with channels_ at
// least 1 even if the constructor was given less.
void ReplayGain::Analyze(int16_t const* samples, long frames) {
    for (long f = 0; f < frames; ++f) {
        for (int c = 0; c < channels_; ++c) {
            input_[static_cast<size_t>(c)][static_cast<size_t>(fill_)] = samples[f * channels_ + c];
        }
        if (++fill_ == blockLength_ + kHistory) {
            analyze_block();
            // New samples go in behind the history that analyze_block has just moved to the front;
            // starting at 0 would overwrite it.
            fill_ = kHistory;
        }
    }
}

void ReplayGain::analyze_block() {
    ReplayGainFilters const* filters = replaygain_filters(sampleRate_);
    if (filters == nullptr) QZ_FAIL("unsupported sample rate (%d) for ReplayGain", sampleRate_);
    int const end = blockLength_ + kHistory;
    double sum = 0;
    for (int c = 0; c < channels_; ++c) {
        double* in = input_[static_cast<size_t>(c)].data();
        double* yule = yule_[static_cast<size_t>(c)].data();
        double* butter = butter_[static_cast<size_t>(c)].data();
        replaygain_filter(in, yule, kHistory, end, filters->yuleA, filters->yuleB, kYuleOrder);
        replaygain_filter(yule, butter, kHistory, end, filters->butterA, filters->butterB, kButterOrder);
        // Starts behind the history, whose samples were already counted in the block before. All
        // channels add to one sum, so a block gets one level however many channels there are.
        for (int n = kHistory; n < end; ++n) sum += butter[n] * butter[n];
        // The filters' history for the next block.
        std::copy(in + end - kHistory, in + end, in);
        // These samples serve twice in the next block: as the first filter's own feedback and as
        // the second filter's input history.
        std::copy(yule + end - kHistory, yule + end, yule);
        std::copy(butter + end - kHistory, butter + end, butter);
    }
    // Ten times the log of the mean square equals twenty times the log of the RMS, in units of one
    // 16-bit step: an RMS of 1000 gives 60 dB. Digital silence gives minus infinity, which
    // record_level turns into 0.
    record_level(10 * std::log10(sum / (static_cast<double>(blockLength_) * channels_)));
}

void ReplayGain::record_level(double level) {
    // Written as a negation so that NaN, which fails every comparison, also becomes 0 and does not
    // reach the cast below.
    if (!(level > 0)) level = 0;
    // Whole hundredths, cut rather than rounded: the 64.82 dB reference was
    // calibrated on levels counted that way.
    levels_[static_cast<size_t>(writePos_)] =
        static_cast<uint16_t>(std::clamp<double>(std::floor(level * 100), 0, kBins - 1));
    // writePos_ is the next slot to write and, until the first wrap, also the number of levels
    // stored. After that each new level replaces the oldest.
    if (++writePos_ == kRingEntries) {
        writePos_ = 0;
        wrapped_ = true;
    }
}

double ReplayGain::CalculateGain() const {
    int const count = wrapped_ ? kRingEntries : writePos_;
    if (count == 0) return 0;
    // Built anew on each call, so levels overwritten in the ring no longer count. The order of the
    // blocks plays no part.
    std::vector<uint32_t> histogram(kBins, 0);
    for (int i = 0; i < count; ++i) ++histogram[levels_[static_cast<size_t>(i)]];
    // The track is as loud as its loudest 5 % of blocks: the level the top
    // ceil(count / 20) blocks reach. Counted from the quiet end that is the
    // first bin holding block number count - loud + 1. (Rounding 95 % of
    // the count to the nearest block instead picks one block lower for most
    // counts, which on a clip of a few seconds is a different level.)
    int const loud = (count + 19) / 20;
    // With 100 blocks loud is 5 and the threshold 96; with 30 they are 2 and 29. loud is at least
    // 1 here, so the threshold never exceeds count and the loop below always stops at a real bin.
    auto const threshold = static_cast<uint32_t>(count - loud + 1);
    uint32_t running = 0;
    int bin = 0;
    for (; bin < kBins; ++bin) {
        running += histogram[static_cast<size_t>(bin)];
        if (running >= threshold) break;
    }
    // Bin 7000 is 70 dB and gives -5.18 dB: louder than the reference means a negative gain.
    double const gain = kPinkReference - bin / 100.0;
    // A nearly silent track is left as it is rather than raised by the maximum: bin 2000 would
    // give 44.82 and returns 0, while bin 3000 gives 34.82 and is held to 20.
    if (gain > 40) return 0;
    return std::min(gain, 20.0);
}
