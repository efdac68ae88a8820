#include "plugin/drum_machine.h"

namespace sorvane
{

void DrumMachine::prepare(double rate) { sampleRate = rate; }

void DrumMachine::process(float*, float*, int, const BlockTiming&) {}

} // namespace sorvane
