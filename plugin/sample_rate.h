#pragma once

// What the plug-in makes of the host's sample rate. A rate that is not a
// finite number, is negative or is beyond any real audio rate is unusable,
// and is treated like a rate of 0: the instruments work at 48000 Hz, the
// engine gets 0 (it then keeps no clock) and the offline clock its lowest
// rate. Every frame count derived from a usable rate fits an int.

#include <cmath>

namespace sorvane
{

// Far above the highest rate a host offers (768 kHz), far below where a
// count of frames per interval or per minute could leave the int range.
inline constexpr double kMaxHostSampleRate = 1000000.0;

// The rate the audio path hands the engine and the offline clock: the
// host's rate when usable, else 0.
inline double audioRateFor(double hostRate)
{
  return std::isfinite(hostRate) && hostRate >= 0.0 && hostRate <= kMaxHostSampleRate ? hostRate : 0.0;
}

// The drum machine's and loop station's working rate: the host's rate when
// usable and above 8000 Hz, else 48000.
inline double usableWorkingRate(double hostRate)
{
  const double r = audioRateFor(hostRate);
  return r > 8000.0 ? r : 48000.0;
}

} // namespace sorvane
