#include "zaz_aradud_edera.h"

int run_agent() { return 0; }
