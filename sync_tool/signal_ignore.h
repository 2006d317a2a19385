// The handler for the tool's signals and its installation.
#pragma once

// Signals the tool handles, in installation order. 19 cannot be caught; its
// installation fails and that is ignored.
constexpr int TARNEL_SIGNALS[] = {1, 2, 6, 15, 18, 19, 30, 31};

extern "C" {
// The installed handler, exported under its plain name: gives the signal its
// "received signal N" line (signal_lines.h) and installs itself again.
__attribute__((visibility("default"))) void signal_ignore(int sig);
}

// Installs signal_ignore for `sig`: stays installed, interrupted calls
// restart, and the table's signals wait while it runs. Returns sigaction's
// result.
int install_signal_ignore(int sig);
