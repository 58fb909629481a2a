/*
 * Entry point: passes the arguments to run_cli and exits with its result.
 */
#include "cli/cli.hpp"

int main(int argc, char** argv) { return tolvek::run_cli(argc, argv); }
