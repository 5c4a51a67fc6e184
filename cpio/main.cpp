/*
 * Hands the command line to pellin_main, whose result becomes the exit status.
 */
#include "cpio.h"

int main(int argc, char **argv) { return pellin_main(argc, argv); }
