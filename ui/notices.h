#pragma once

// Chat notices that several parts of the window add.

namespace sorvane
{

// The notice added to the chat when the full command ring refused a click.
inline constexpr const char* kCommandRingFullNotice = "操作未执行：命令队列已满，请稍后重试。";

// The notice added to the chat when a command was queued while no audio
// runs (no session thread to carry it out until the host starts audio).
inline constexpr const char* kAudioNotRunningNotice =
  "音频尚未启动：操作已排队，将在音频启动后执行。请启动宿主的音频引擎，或在宿主的音频设置中选择可用的音频设备。";

// The status pill's text while no audio runs.
inline constexpr const char* kAudioNotRunningStatus = "音频未启动 · 请在音频设置中选择设备";

} // namespace sorvane
