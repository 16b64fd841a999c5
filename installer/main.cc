#include "installer/sequence.h"

int main(int argc, char** argv) { return run_installation(argc, argv); }
