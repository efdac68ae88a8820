#pragma once

// Opens an address in the user's default browser with xdg-open, found on
// PATH: the address goes over as one argument (no shell, nothing
// rewritten), the browser inherits no descriptor beyond 0-2 (the host's
// sockets, our listening port), and nothing is left to reap. Returns at
// once, without waiting for xdg-open or the browser.

#include <string>

namespace larkspan
{

// False when no xdg-open was found or it could not be started.
bool openInBrowser(const std::string& address);

} // namespace larkspan
