/*
 * Passes the command line to tessel_main, whose result becomes the exit status.
 */
#include "tessel.h"

int main(int argc, char **argv) { return tessel_main(argc, argv); }
