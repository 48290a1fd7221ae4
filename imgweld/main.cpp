/*
 * Hands the command line to imgweld_main and returns its exit status.
 */
#include "imgweld/weld.h"

int main(int argc, char* argv[]) { return imgweld_main(argc, argv); }
