// Radio test bridge.
#include "vek/vek.h"

// The radio test bridge fills this in (it opens the FIFOs of the radio test tool); until
// then there is nothing to set up and start-up succeeds.
int init_platform(void) { return 1; }
