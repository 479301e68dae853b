#include "cli/app.hpp"

int main(int argc, char** argv) { return tolvu::cli::Main(argc, argv); }
