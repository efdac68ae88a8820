#pragma once

// Stands in for the video companion until it is built; the processor's
// owner stays null and every use is skipped.

namespace larkspan
{
class VideoCompanion
{
};
} // namespace larkspan
