#pragma once

// The services of the mixer view, remote control and video companion.
// They are not part of this build yet: the processor keeps their owners,
// always null, and skips every use while they are absent, so the real
// classes slot in without changing the processor's shape.

class OscServer
{
};

class MidiMapper
{
};

// Held by value in the processor: not learning, no parameter, no callback.
class MidiLearnManager
{
};

namespace larkspan
{
class VideoCompanion
{
};
} // namespace larkspan

namespace sorvane
{
class GeoIpService
{
};
} // namespace sorvane
