#include "plugin/server_list.h"

#include "net/httpget.h"

ServerListFetcher::ServerListFetcher() = default;
ServerListFetcher::~ServerListFetcher() = default;

void ServerListFetcher::start(const std::string&) {}

bool ServerListFetcher::isRunning() const { return false; }

std::optional<larkspan::ServerListResult> ServerListFetcher::step() { return std::nullopt; }
