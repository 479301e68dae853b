#pragma once
// The command-line application: entry of every invocation of `tolvu`.

namespace tolvu::cli {

// Process start-up (build information, environment files, logger), then the
// application. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace tolvu::cli
