#pragma once

// Chat notices that several parts of the window add.

namespace sorvane
{

// The notice added to the chat when the full command ring refused a click.
inline constexpr const char* kCommandRingFullNotice = "操作未执行：命令队列已满，请稍后重试。";

} // namespace sorvane
