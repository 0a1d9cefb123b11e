// `vedovozi-backend admin`: catalogue, plans, accounts and subscriptions from the command line.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace vedovozi::backend {

class Store;

// Runs one admin command; returns the process exit code.
int runAdmin(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::string adminUsage();

}  // namespace vedovozi::backend
