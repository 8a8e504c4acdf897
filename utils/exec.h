// exec: runs a program and collects its standard output. The argument-vector form spawns
// without a shell; use it whenever a value from outside is part of the command.
#pragma once

#include <string>
#include <vector>

// Runs command through the shell; returns its wait status (as pclose gives it), -1 when it
// cannot be started (output then untouched). The output is replaced by what it wrote.
int exec(const char* command, std::string& output);
int exec(const char* command);

// Runs args[0] (searched in PATH) with args as its argument vector, no shell; same results.
// A name of its own, so that a one-element braced list can never select the shell form.
int execArgv(const std::vector<std::string>& args, std::string& output);
int execArgv(const std::vector<std::string>& args);
