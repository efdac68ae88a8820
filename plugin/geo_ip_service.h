#pragma once

// Stands in for the geolocation service until it is built; the processor's
// owner stays null and every use is skipped.

namespace sorvane
{
class GeoIpService
{
};
} // namespace sorvane
