#pragma once

namespace sorvane
{

// One audio block's timing, worked out once by the audio path and handed to
// the loop station and the drum machine.
struct BlockTiming
{
  float tempoBpm = 120.0f;    // the tempo the drum sequencer follows
  double beatPosition = -1.0; // beats into the interval at the first frame; -1 none
  int boundaryFrame = -1;     // frame of this block where an interval begins; -1 none
  int intervalSamples = 0;    // interval length in samples (loop progress)
};

} // namespace sorvane
