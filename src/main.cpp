/*
 * Hands the process arguments to run_main and returns its result as the exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return kestorin::app::run_main(argc, argv); }
