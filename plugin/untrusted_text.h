#pragma once

// Text that arrives from a server (chat, topic, licence, user and room
// names) is untrusted bytes. These turn it into valid UTF-8 that is safe to
// show: every ill-formed sequence becomes U+FFFD, and control characters
// (C0, DEL, C1, bidirectional overrides, line and paragraph separators)
// never pass through as they are.

#include <cstddef>
#include <string>

namespace sorvane
{

// One line of text: every control character becomes a blank, so a message
// can neither fake further lines nor reorder what is shown around it.
// The result holds at most maxBytes bytes, cut at a character boundary.
std::string sanitizeLine(const char* text, size_t length, size_t maxBytes = std::string::npos);
std::string sanitizeLine(const char* text); // null reads as empty

// Text of several lines (the server's licence): line feeds and tabs stay,
// CR LF and a lone CR become a line feed, other control characters are
// dropped.
std::string sanitizeMultiline(const char* text, size_t length);
std::string sanitizeMultiline(const char* text); // null reads as empty

// Only the repair: every ill-formed sequence becomes U+FFFD, control
// characters stay as they are (for callers that escape them themselves).
std::string repairUtf8(const char* text, size_t length);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or values above U+10FFFF) without a NUL.
bool isWellFormedUtf8(const char* text, size_t length);

} // namespace sorvane
