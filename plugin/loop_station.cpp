#include "plugin/loop_station.h"

namespace sorvane
{

void LoopStation::prepare(double rate) { sampleRate = rate; }

void LoopStation::process(float*, float*, const float*, const float*, int, const BlockTiming&) {}

} // namespace sorvane
