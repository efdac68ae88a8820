#pragma once

// Stands in for the OSC server until it is built; the processor's owner
// stays null and every use is skipped.

class OscServer
{
};
