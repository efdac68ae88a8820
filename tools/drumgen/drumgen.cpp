// drumgen: synthesises the drum machine's 29 samples (three kits) and writes
// them as stereo 44.1 kHz Ogg Vorbis files.
//
//   drumgen <output directory>
//
// Everything is computed from fixed parameters, an integer noise generator and
// a fixed Ogg serial number per file, so two runs write identical bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vorbis/vorbisenc.h>

namespace
{

constexpr double kRate = 44100.0;
constexpr double kTwoPi = 6.283185307179586476925286766559;

struct Stereo
{
  std::vector<double> l, r;
  explicit Stereo(double seconds) : l((size_t)(seconds * kRate), 0.0), r(l.size(), 0.0) {}
  size_t size() const { return l.size(); }
};

// xorshift32 noise in [-1, 1).
struct Noise
{
  uint32_t s;
  explicit Noise(uint32_t seed) : s(seed ? seed : 0x1234567u) {}
  double next()
  {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return (double)(s >> 8) / 8388608.0 - 1.0;
  }
};

// RBJ biquad.
struct Biquad
{
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  enum Type { LowPass, HighPass, BandPass };
  Biquad() = default;
  Biquad(Type type, double freq, double q)
  {
    const double w = kTwoPi * std::min(freq, kRate * 0.45) / kRate;
    const double cw = std::cos(w), alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    switch (type)
    {
    case LowPass:
      b0 = (1.0 - cw) / 2.0, b1 = 1.0 - cw, b2 = (1.0 - cw) / 2.0;
      break;
    case HighPass:
      b0 = (1.0 + cw) / 2.0, b1 = -(1.0 + cw), b2 = (1.0 + cw) / 2.0;
      break;
    case BandPass:
      b0 = alpha, b1 = 0.0, b2 = -alpha;
      break;
    }
    a1 = -2.0 * cw;
    a2 = 1.0 - alpha;
    b0 /= a0, b1 /= a0, b2 /= a0, a1 /= a0, a2 /= a0;
  }
  double operator()(double x)
  {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

void filter(std::vector<double>& v, Biquad::Type type, double freq, double q = 0.7071)
{
  Biquad f(type, freq, q);
  for (double& x : v)
    x = f(x);
}

void filterBoth(Stereo& s, Biquad::Type type, double freq, double q = 0.7071)
{
  filter(s.l, type, freq, q);
  filter(s.r, type, freq, q);
}

double decay(double t, double tau) { return std::exp(-t / tau); }

// Short linear attack so that no sample starts with a step.
double attack(double t, double seconds) { return t >= seconds ? 1.0 : t / seconds; }

// Noise shared between the channels with a share of its own per side.
struct StereoNoise
{
  Noise common, left, right;
  double width;
  StereoNoise(uint32_t seed, double width_)
      : common(seed), left(seed * 2654435761u + 1u), right(seed * 2246822519u + 7u), width(width_)
  {
  }
  void next(double& l, double& r)
  {
    const double c = common.next();
    l = c * (1.0 - width) + left.next() * width;
    r = c * (1.0 - width) + right.next() * width;
  }
};

// The six-oscillator metallic tone of analogue hats and cymbals.
double metal(double t, double scale, double phaseOffset)
{
  static const double kFreqs[6] = {205.3, 304.4, 369.6, 522.7, 540.0, 800.0};
  double sum = 0.0;
  for (int k = 0; k < 6; ++k)
  {
    const double ph = std::fmod(t * kFreqs[k] * scale + phaseOffset * (k + 1) * 0.137, 1.0);
    sum += ph < 0.5 ? 1.0 : -1.0;
  }
  return sum / 6.0;
}

struct KitStyle
{
  // kick
  double kickStart, kickEnd, kickSweep, kickTau, kickClick, kickSeconds, kickDrive;
  // snare
  double snareTone1, snareTone2, snareToneTau, snareNoiseTau, snareNoiseMix, snareSeconds, snareBody;
  // hats and cymbals
  double metalScale, metalMix, hatBand, chhTau, ohhTau, rideBase, rideTau, crashTau;
  // brightness of the soft and hard layers (low-pass corner, Hz)
  double softCorner, hardCorner;
};

const KitStyle kWarm = {95, 48, 0.050, 0.24, 0.10, 0.75, 1.0,
                        170, 285, 0.075, 0.16, 0.55, 0.50, 0.9,
                        0.92, 0.25, 7000, 0.045, 0.42, 380, 1.10, 0.95,
                        2600, 9000};
const KitStyle kRock = {135, 56, 0.032, 0.17, 0.32, 0.62, 1.3,
                        200, 345, 0.055, 0.12, 0.70, 0.45, 1.2,
                        1.00, 0.35, 8500, 0.035, 0.36, 460, 0.95, 0.85,
                        3800, 15000};
const KitStyle kElectronic = {230, 47, 0.055, 0.34, 0.22, 0.95, 2.2,
                              182, 334, 0.045, 0.085, 0.80, 0.36, 1.0,
                              1.10, 0.85, 9500, 0.030, 0.30, 520, 0.75, 0.70,
                              6000, 16000};

Stereo kick(const KitStyle& k, bool hard, uint32_t seed)
{
  Stereo s(k.kickSeconds);
  StereoNoise noise(seed, 0.3);
  Biquad clickL(Biquad::HighPass, 1800, 0.8), clickR(Biquad::HighPass, 1800, 0.8);
  double phase = 0.0;
  const double clickLevel = k.kickClick * (hard ? 1.6 : 0.6);
  for (size_t i = 0; i < s.size(); ++i)
  {
    const double t = (double)i / kRate;
    const double f = k.kickEnd + (k.kickStart - k.kickEnd) * decay(t, k.kickSweep) * (hard ? 1.15 : 0.9);
    phase += kTwoPi * f / kRate;
    const double body = std::sin(phase) * decay(t, k.kickTau) * attack(t, 0.0008);
    double nl, nr;
    noise.next(nl, nr);
    const double clickEnv = decay(t, 0.004) * clickLevel;
    double l = body + clickL(nl) * clickEnv;
    double r = body + clickR(nr) * clickEnv;
    if (k.kickDrive > 1.0)
    {
      l = std::tanh(l * k.kickDrive);
      r = std::tanh(r * k.kickDrive);
    }
    s.l[i] = l;
    s.r[i] = r;
  }
  filterBoth(s, Biquad::LowPass, hard ? k.hardCorner * 0.6 : k.softCorner * 0.5);
  return s;
}

Stereo snare(const KitStyle& k, bool hard, uint32_t seed)
{
  Stereo s(k.snareSeconds);
  StereoNoise noise(seed, 0.35);
  Biquad hpL(Biquad::HighPass, 900, 0.7), hpR(Biquad::HighPass, 900, 0.7);
  double p1 = 0.0, p2 = 0.0;
  const double noiseMix = k.snareNoiseMix * (hard ? 1.15 : 0.8);
  for (size_t i = 0; i < s.size(); ++i)
  {
    const double t = (double)i / kRate;
    const double bend = 1.0 + 0.25 * decay(t, 0.01);
    p1 += kTwoPi * k.snareTone1 * bend / kRate;
    p2 += kTwoPi * k.snareTone2 * bend / kRate;
    const double tone = (std::sin(p1) + 0.6 * std::sin(p2)) * decay(t, k.snareToneTau) * k.snareBody;
    double nl, nr;
    noise.next(nl, nr);
    const double env = decay(t, k.snareNoiseTau) * attack(t, 0.0005) * noiseMix;
    s.l[i] = tone * attack(t, 0.0005) * 0.6 + hpL(nl) * env;
    s.r[i] = tone * attack(t, 0.0005) * 0.6 + hpR(nr) * env;
  }
  filterBoth(s, Biquad::LowPass, hard ? k.hardCorner : k.softCorner);
  return s;
}

Stereo hat(const KitStyle& k, bool hard, bool open, uint32_t seed)
{
  Stereo s(open ? 1.3 : 0.28);
  StereoNoise noise(seed, 0.5);
  const double tau = open ? k.ohhTau : k.chhTau;
  for (size_t i = 0; i < s.size(); ++i)
  {
    const double t = (double)i / kRate;
    double nl, nr;
    noise.next(nl, nr);
    const double env = decay(t, tau) * attack(t, 0.0004);
    s.l[i] = (metal(t, k.metalScale, 0.0) * k.metalMix + nl * (1.0 - k.metalMix)) * env;
    s.r[i] = (metal(t, k.metalScale, 0.31) * k.metalMix + nr * (1.0 - k.metalMix)) * env;
  }
  filterBoth(s, Biquad::BandPass, k.hatBand, 0.9);
  filterBoth(s, Biquad::HighPass, 5500);
  filterBoth(s, Biquad::LowPass, hard ? k.hardCorner * 1.1 : k.softCorner * 2.4);
  return s;
}

Stereo ride(const KitStyle& k, bool hard, uint32_t seed)
{
  Stereo s(2.4);
  StereoNoise noise(seed, 0.4);
  static const double kRatios[7] = {1.0, 1.47, 2.09, 2.56, 3.14, 4.23, 5.71};
  Biquad hpL(Biquad::HighPass, 4500, 0.7), hpR(Biquad::HighPass, 4500, 0.7);
  for (size_t i = 0; i < s.size(); ++i)
  {
    const double t = (double)i / kRate;
    double l = 0.0, r = 0.0;
    for (int p = 0; p < 7; ++p)
    {
      const double f = k.rideBase * kRatios[p];
      const double env = decay(t, k.rideTau / (1.0 + 0.35 * p)) / (1.0 + 0.3 * p);
      l += std::sin(kTwoPi * f * t + 0.4 * p) * env;
      r += std::sin(kTwoPi * f * 1.003 * t + 0.9 * p) * env;
    }
    double nl, nr;
    noise.next(nl, nr);
    const double wash = decay(t, k.rideTau * 0.8) * 0.8;
    const double ping = decay(t, 0.012) * (hard ? 1.2 : 0.5);
    const double a = attack(t, 0.0005);
    s.l[i] = (l * 0.35 + hpL(nl) * (wash + ping) + metal(t, k.metalScale * 1.7, 0.0) * 0.15 * wash) * a;
    s.r[i] = (r * 0.35 + hpR(nr) * (wash + ping) + metal(t, k.metalScale * 1.7, 0.5) * 0.15 * wash) * a;
  }
  filterBoth(s, Biquad::LowPass, hard ? k.hardCorner : k.softCorner * 1.6);
  return s;
}

Stereo crash(const KitStyle& k, uint32_t seed)
{
  Stereo s(2.6);
  StereoNoise noise(seed, 0.6);
  Biquad hpL(Biquad::HighPass, 350, 0.7), hpR(Biquad::HighPass, 350, 0.7);
  for (size_t i = 0; i < s.size(); ++i)
  {
    const double t = (double)i / kRate;
    double nl, nr;
    noise.next(nl, nr);
    const double env = decay(t, k.crashTau) * attack(t, 0.002);
    const double bloom = 1.0 + 0.8 * decay(t, 0.05);
    s.l[i] = (hpL(nl) * 0.75 + metal(t, k.metalScale * 2.3, 0.0) * 0.25 * k.metalMix) * env * bloom;
    s.r[i] = (hpR(nr) * 0.75 + metal(t, k.metalScale * 2.3, 0.7) * 0.25 * k.metalMix) * env * bloom;
  }
  filterBoth(s, Biquad::LowPass, k.hardCorner);
  return s;
}

// Warm kit: a woodblock; rock kit: a cowbell; electronic kit: a hand clap.
Stereo perc(int kitIndex, uint32_t seed)
{
  if (kitIndex == 0)
  {
    Stereo s(0.30);
    for (size_t i = 0; i < s.size(); ++i)
    {
      const double t = (double)i / kRate;
      const double v = (std::sin(kTwoPi * 880.0 * t) + 0.5 * std::sin(kTwoPi * 1630.0 * t) * decay(t, 0.012)) *
                       decay(t, 0.035) * attack(t, 0.0004);
      s.l[i] = v;
      s.r[i] = v * 0.92;
    }
    return s;
  }
  if (kitIndex == 1)
  {
    Stereo s(0.55);
    for (size_t i = 0; i < s.size(); ++i)
    {
      const double t = (double)i / kRate;
      const double a = std::fmod(t * 562.0, 1.0) < 0.5 ? 1.0 : -1.0;
      const double b = std::fmod(t * 845.0, 1.0) < 0.5 ? 1.0 : -1.0;
      const double env = (0.6 * decay(t, 0.02) + 0.4 * decay(t, 0.16)) * attack(t, 0.0004);
      s.l[i] = (a + b) * env;
      s.r[i] = (a * 0.9 + b) * env;
    }
    filterBoth(s, Biquad::BandPass, 800, 1.4);
    filterBoth(s, Biquad::LowPass, 6000);
    return s;
  }
  Stereo s(0.50);
  StereoNoise noise(seed, 0.45);
  for (size_t i = 0; i < s.size(); ++i)
  {
    const double t = (double)i / kRate;
    double env = decay(t - 0.030 > 0 ? t - 0.030 : 0.0, 0.09) * (t >= 0.030 ? 1.0 : 0.0);
    for (int burst = 0; burst < 3; ++burst)
    {
      const double tb = t - burst * 0.010;
      if (tb >= 0.0 && tb < 0.010)
        env = std::max(env, decay(tb, 0.003));
    }
    double nl, nr;
    noise.next(nl, nr);
    s.l[i] = nl * env * attack(t, 0.0003);
    s.r[i] = nr * env * attack(t, 0.0003);
  }
  filterBoth(s, Biquad::BandPass, 1200, 1.1);
  filterBoth(s, Biquad::HighPass, 500);
  return s;
}

// Scales to a peak and fades the last 8 ms so every file ends in silence.
void finish(Stereo& s, double peak)
{
  double m = 0.0;
  for (size_t i = 0; i < s.size(); ++i)
    m = std::max(m, std::max(std::fabs(s.l[i]), std::fabs(s.r[i])));
  const double g = m > 0.0 ? peak / m : 0.0;
  const size_t fade = std::min(s.size(), (size_t)(0.008 * kRate));
  for (size_t i = 0; i < s.size(); ++i)
  {
    double w = g;
    const size_t fromEnd = s.size() - 1 - i;
    if (fromEnd < fade)
      w *= (double)fromEnd / (double)fade;
    s.l[i] *= w;
    s.r[i] *= w;
  }
}

bool encodeOgg(const Stereo& s, uint32_t serial, std::vector<unsigned char>& out)
{
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, 2, (long)kRate, 0.45f) != 0)
  {
    vorbis_info_clear(&vi);
    return false;
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block vb;
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, (int)serial);

  auto writePage = [&out](const ogg_page& og) {
    out.insert(out.end(), og.header, og.header + og.header_len);
    out.insert(out.end(), og.body, og.body + og.body_len);
  };

  ogg_packet header, comments, codebooks;
  vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
  ogg_stream_packetin(&os, &header);
  ogg_stream_packetin(&os, &comments);
  ogg_stream_packetin(&os, &codebooks);
  ogg_page og;
  while (ogg_stream_flush(&os, &og) != 0)
    writePage(og);

  bool eos = false;
  auto drain = [&]() {
    ogg_packet op;
    while (vorbis_analysis_blockout(&vd, &vb) == 1)
    {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      while (vorbis_bitrate_flushpacket(&vd, &op) == 1)
      {
        ogg_stream_packetin(&os, &op);
        while (!eos && ogg_stream_pageout(&os, &og) != 0)
        {
          writePage(og);
          eos = ogg_page_eos(&og) != 0;
        }
      }
    }
  };

  const size_t chunk = 1024;
  for (size_t pos = 0; pos < s.size(); pos += chunk)
  {
    const size_t n = std::min(chunk, s.size() - pos);
    float** buf = vorbis_analysis_buffer(&vd, (int)n);
    for (size_t i = 0; i < n; ++i)
    {
      buf[0][i] = (float)s.l[pos + i];
      buf[1][i] = (float)s.r[pos + i];
    }
    vorbis_analysis_wrote(&vd, (int)n);
    drain();
  }
  vorbis_analysis_wrote(&vd, 0);
  drain();

  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return eos;
}

struct Job
{
  const char* file;
  int kit;
  char piece; // k s c o r x p
  int layer;  // 0 soft, 1 hard, 2 both
};

const Job kJobs[] = {
    {"velt_kick_s.ogg", 0, 'k', 0},  {"velt_kick_h.ogg", 0, 'k', 1},  {"velt_snare_s.ogg", 0, 's', 0},
    {"velt_snare_h.ogg", 0, 's', 1}, {"velt_chh_s.ogg", 0, 'c', 0},   {"velt_chh_h.ogg", 0, 'c', 1},
    {"velt_ohh.ogg", 0, 'o', 2},     {"velt_ride_s.ogg", 0, 'r', 0},  {"velt_ride_h.ogg", 0, 'r', 1},
    {"velt_crash.ogg", 0, 'x', 2},   {"velt_perc.ogg", 0, 'p', 2},    {"gm_kick_s.ogg", 1, 'k', 0},
    {"gm_kick_h.ogg", 1, 'k', 1},    {"gm_snare_s.ogg", 1, 's', 0},   {"gm_snare_h.ogg", 1, 's', 1},
    {"gm_chh_s.ogg", 1, 'c', 0},     {"gm_chh_h.ogg", 1, 'c', 1},     {"gm_ohh.ogg", 1, 'o', 2},
    {"gm_ride_s.ogg", 1, 'r', 0},    {"gm_ride_h.ogg", 1, 'r', 1},    {"gm_crash.ogg", 1, 'x', 2},
    {"gm_perc.ogg", 1, 'p', 2},      {"tr909_kick.ogg", 2, 'k', 2},   {"tr909_snare.ogg", 2, 's', 2},
    {"tr909_chh.ogg", 2, 'c', 2},    {"tr909_ohh.ogg", 2, 'o', 2},    {"tr909_ride.ogg", 2, 'r', 2},
    {"tr909_crash.ogg", 2, 'x', 2},  {"tr909_perc.ogg", 2, 'p', 2},
};

Stereo render(const Job& job, uint32_t seed)
{
  const KitStyle& k = job.kit == 0 ? kWarm : (job.kit == 1 ? kRock : kElectronic);
  const bool hard = job.layer != 0;
  switch (job.piece)
  {
  case 'k': return kick(k, hard, seed);
  case 's': return snare(k, hard, seed);
  case 'c': return hat(k, hard, false, seed);
  case 'o': return hat(k, hard, true, seed);
  case 'r': return ride(k, hard, seed);
  case 'x': return crash(k, seed);
  default: return perc(job.kit, seed);
  }
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2)
  {
    std::fprintf(stderr, "usage: drumgen <output directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  uint32_t index = 0;
  for (const Job& job : kJobs)
  {
    ++index;
    Stereo s = render(job, 0x9E3779B9u ^ (index * 0x85EBCA6Bu));
    // Soft layers sit well below the hard ones; "both" samples in between.
    finish(s, job.layer == 0 ? 0.36 : (job.layer == 1 ? 0.80 : 0.72));
    std::vector<unsigned char> bytes;
    if (!encodeOgg(s, 0x53727600u + index, bytes))
    {
      std::fprintf(stderr, "drumgen: encoding %s failed\n", job.file);
      return 1;
    }
    const std::string path = dir + "/" + job.file;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
    {
      std::fprintf(stderr, "drumgen: cannot write %s\n", path.c_str());
      return 1;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok)
    {
      std::fprintf(stderr, "drumgen: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
