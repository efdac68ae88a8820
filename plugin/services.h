#pragma once

// The services the processor owns besides the engine: the OSC server, the
// MIDI mapper and learn manager, the video companion and the geolocation
// service. A null owner means the service is absent; every use is skipped.

#include "control/midi_mapper.h"
#include "control/osc_server.h"
#include "control/video_companion.h"
#include "plugin/geo_ip_service.h"
